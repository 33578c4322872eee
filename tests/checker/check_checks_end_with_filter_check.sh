#!/bin/sh
# filter-check killed while one of its checks hangs: no process of the check
# may be left behind. Waits until the hanging check is running, so that the
# test cannot pass for want of a check to end.
# Usage: check_checks_end_with_filter_check.sh FILTER_CHECK HANGING_MODULE
checker=$1
# A copy of its own, so that other tests checking the same module do not
# count here.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
module=$work/$(basename "$2")
cp "$2" "$module"

check_processes() {
    count=0
    for command_line in /proc/[0-9]*/cmdline; do
        if tr '\0' ' ' < "$command_line" 2>/dev/null | grep -q -e "--run-check .*$module"; then
            count=$((count + 1))
        fi
    done
    echo $count
}

"$checker" --timeout 120 "$module" > /dev/null 2>&1 &
checker_pid=$!
waited=0
while [ "$(check_processes)" -eq 0 ] && [ $waited -lt 100 ]; do
    sleep 0.2
    waited=$((waited + 1))
done
if [ "$(check_processes)" -eq 0 ]; then
    echo "no check of $module ever ran"
    kill -KILL $checker_pid
    exit 1
fi
kill -KILL $checker_pid
wait $checker_pid 2> /dev/null
sleep 1
left=$(check_processes)
if [ "$left" -ne 0 ]; then
    echo "$left processes of the check outlived filter-check"
    exit 1
fi
echo "every process of the check ended with filter-check"

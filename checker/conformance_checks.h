// The rules of the filter contract, one named check each. A check loads the
// module itself, as a host does, and runs in a child process of the checker,
// so that it may crash or hang without taking the checker with it.
#ifndef CHECKER_CONFORMANCE_CHECKS_H
#define CHECKER_CONFORMANCE_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

namespace filter_check {

enum class Outcome { Pass, Warn, Fail };

struct Verdict {
    Outcome outcome;
    std::string reason;  // one line
};

struct CheckContext {
    std::string modulePath;
    // Where the pictures' contents and the sizes drawn for this run come
    // from: one seed gives one run.
    std::uint32_t seed = 0;
};

struct Check {
    const char* name;
    const char* description;  // what the check holds the module to, one line
    // What a memory fault (a segmentation fault, an access violation) in
    // this check most likely means, for its FAIL row.
    const char* faultMeaning;
    Verdict (*run)(const CheckContext& context);
};

// Every check, in the order they are reported; "load" comes first, and the
// others are not run when it fails.
const std::vector<Check>& AllChecks();

const Check* FindCheck(const std::string& name);

}  // namespace filter_check

#endif

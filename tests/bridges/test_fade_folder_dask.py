"""examples/python/fade_folder_dask.py on a local cluster of two worker
processes, every output held to filter-host's for the same file."""
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy
import png
import pytest
from PIL import Image

from host_reference import FILTER_HOST, OVAL_FADE_MODULE, PROBE_MODULE, random_picture, read_picture

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "python" / "fade_folder_dask.py"


def write_pictures(folder):
    """A file of every kind the script reads, and two it must not fade."""
    rgb = random_picture(37, 53, seed=1)
    Image.fromarray(rgb).save(folder / "rgb.png")
    Image.fromarray(random_picture(64, 64, seed=2)).save(folder / "square.png")
    Image.fromarray(random_picture(1, 7, seed=3)).save(folder / "one row.png")
    rgba = numpy.dstack([random_picture(20, 30, seed=4), random_picture(20, 30, seed=5)[..., :1]])
    Image.fromarray(rgba, "RGBA").save(folder / "alpha.png")
    gray = random_picture(25, 31, seed=6)[..., 0]
    Image.fromarray(gray, "L").save(folder / "gray.png")
    deep = numpy.random.default_rng(7).integers(0, 65536, (19, 23), dtype=numpy.uint16)
    Image.fromarray(deep.astype(numpy.int32), "I").convert("I;16").save(folder / "gray16.png")
    Image.fromarray(rgb).quantize(colors=50).save(folder / "palette.png")
    rng = numpy.random.default_rng(10)
    for name, planes, greyscale, alpha in [("rgb16", 3, False, False), ("rgba16", 4, False, True),
                                           ("graya16", 2, True, True)]:
        samples = rng.integers(0, 65536, (21, 17 * planes), dtype=numpy.uint16)
        with open(folder / f"{name}.png", "wb") as file:
            png.Writer(17, 21, greyscale=greyscale, alpha=alpha, bitdepth=16).write(file, samples.tolist())
    Image.fromarray(rgb[:, :50]).save(folder / "picture.bmp")
    Image.fromarray(rgb).save(folder / "photo.jpg", quality=90)
    Image.fromarray(gray > 128).save(folder / "bits.png")
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n this is no PNG")
    (folder / "notes.txt").write_text("not a picture")


def run_script(in_dir, out_dir, *options):
    return subprocess.run([sys.executable, str(SCRIPT), str(in_dir), str(out_dir), "--workers", "2", *options],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("module", [OVAL_FADE_MODULE, PROBE_MODULE], ids=["oval_fade", "probe"])
def test_every_output_is_filter_hosts(tmp_path, module):
    in_dir, out_dir, host_dir = tmp_path / "in", tmp_path / "out", tmp_path / "host"
    in_dir.mkdir()
    host_dir.mkdir()
    write_pictures(in_dir)
    pictures = sorted(path for path in in_dir.iterdir() if path.suffix != ".txt" and path.name != "broken.png")
    # The script codes every JPEG in full at filter-host's default quality;
    # without settings filter-host would keep a JPEG input's coded blocks.
    subprocess.run([FILTER_HOST, "--module", module, "--quality", "92", "-o", str(host_dir), *map(str, pictures)],
                   check=True)

    result = run_script(in_dir, out_dir, "--module", module)

    assert result.returncode == 1, result.stderr
    assert f"{len(pictures)} of {len(pictures) + 1} files faded on 2 workers, 1 failed" in result.stdout
    assert "broken.png" in result.stderr
    assert sorted(path.name for path in out_dir.iterdir()) == [path.name for path in pictures]
    for picture in pictures:
        assert numpy.array_equal(read_picture(out_dir / picture.name), read_picture(host_dir / picture.name)), \
            picture.name


def test_a_gray_picture_stays_gray(tmp_path):
    in_dir, out_dir = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    Image.fromarray(random_picture(25, 31, seed=6)[..., 0], "L").save(in_dir / "gray.png")
    assert run_script(in_dir, out_dir).returncode == 0
    with Image.open(out_dir / "gray.png") as image:
        assert image.mode == "L"


def test_an_output_is_replaced_whole_and_no_temporary_file_stays(tmp_path):
    in_dir, out_dir = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    out_dir.mkdir()
    Image.fromarray(random_picture(30, 40, seed=8)).save(in_dir / "a.png")
    Image.fromarray(random_picture(30, 40, seed=9)).save(in_dir / "c.png")
    (in_dir / "b.png").write_bytes(b"broken")
    (out_dir / "b.png").write_bytes(b"an older output")
    (out_dir / "c.png").mkdir()  # the rename into place fails after the file is written
    result = run_script(in_dir, out_dir)
    assert result.returncode == 1
    assert "1 of 3 files faded" in result.stdout
    assert (out_dir / "b.png").read_bytes() == b"an older output"
    assert (out_dir / "c.png").is_dir()
    assert sorted(path.name for path in out_dir.iterdir()) == ["a.png", "b.png", "c.png"]


@pytest.mark.parametrize("variable", ["NOT_A_MODULE", "NO_FACTORY_MODULE", "NULL_FACTORY_MODULE"])
def test_a_broken_module_is_reported_before_any_work(tmp_path, variable):
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    Image.fromarray(random_picture(3, 3, seed=9)).save(in_dir / "a.png")
    result = run_script(in_dir, tmp_path / "out", "--module", os.environ[variable])
    assert result.returncode == 1
    assert os.environ[variable] in result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "out").exists()


def test_a_running_cluster_does_the_work_when_named(tmp_path):
    """A scheduler and two workers started apart, as on other machines."""
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = subprocess.Popen(["dask-scheduler", "--scheduler-file", str(scheduler_file), "--port", "0",
                                  "--no-dashboard", "--host", "127.0.0.1"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    workers = []
    try:
        for _ in range(150):
            if scheduler_file.exists() and scheduler_file.stat().st_size > 0:
                break
            assert scheduler.poll() is None, "dask-scheduler ended"
            time.sleep(0.2)
        address = json.loads(scheduler_file.read_text())["address"]
        workers = [subprocess.Popen(["dask-worker", address, "--nworkers", "1", "--nthreads", "1", "--no-dashboard"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(2)]
        in_dir, out_dir, host_dir = tmp_path / "in", tmp_path / "out", tmp_path / "host"
        in_dir.mkdir()
        host_dir.mkdir()
        for index in range(6):
            Image.fromarray(random_picture(20 + index, 30 - index, seed=index)).save(in_dir / f"{index}.png")
        pictures = sorted(in_dir.iterdir())
        subprocess.run([FILTER_HOST, "-o", str(host_dir), *map(str, pictures)], check=True)

        result = run_script(in_dir, out_dir, "--scheduler", address)

        assert result.returncode == 0, result.stderr
        assert "6 of 6 files faded" in result.stdout
        for picture in pictures:
            assert numpy.array_equal(read_picture(out_dir / picture.name), read_picture(host_dir / picture.name))
    finally:
        for process in workers + [scheduler]:
            process.terminate()
        for process in workers + [scheduler]:
            process.wait(timeout=60)


def test_each_worker_makes_its_filter_once(tmp_path):
    in_dir, out_dir, host_dir = tmp_path / "in", tmp_path / "out", tmp_path / "host"
    in_dir.mkdir()
    host_dir.mkdir()
    for index in range(12):
        Image.fromarray(random_picture(9 + index, 14, seed=20 + index)).save(in_dir / f"{index:02}.png")
    log = tmp_path / "creations.log"
    script = subprocess.Popen([sys.executable, str(SCRIPT), str(in_dir), str(out_dir), "--workers", "2",
                               "--module", os.environ["COUNTING_PROBE_MODULE"]],
                              env=dict(os.environ, PROBE_CREATIONS_LOG=str(log)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stdout, stderr = script.communicate(timeout=300)
    assert script.returncode == 0, stderr
    assert "12 of 12 files faded on 2 workers" in stdout
    creators = log.read_text().split()
    # One filter in the script itself, to check the module before any work,
    # and one in each of the two worker processes.
    assert len(creators) == 3 and len(set(creators)) == 3, creators
    assert str(script.pid) in creators
    pictures = sorted(in_dir.iterdir())
    subprocess.run([FILTER_HOST, "--module", PROBE_MODULE, "--quality", "92", "-o", str(host_dir), *map(str, pictures)],
                   check=True)
    for picture in pictures:
        assert numpy.array_equal(read_picture(out_dir / picture.name), read_picture(host_dir / picture.name))


def test_its_manual_names_every_option_of_its_help():
    """docs/dask.md is the script's manual page: every option --help offers is in it."""
    shown = subprocess.run([sys.executable, str(SCRIPT), "--help"], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", shown.stdout)) - {"--help"}
    assert {"--scheduler", "--workers", "--module"} <= options
    manual = (SCRIPT.parents[2] / "docs" / "dask.md").read_text()
    assert [option for option in sorted(options) if not re.search(f"`{option}[ `]", manual)] == []

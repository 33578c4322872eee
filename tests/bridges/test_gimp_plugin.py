"""The GIMP plug-in in gimp-console-2.10, headless, driven by one Script-Fu
batch (GIMP starts slowly, so every case runs in one start), each result held
to filter-host's for the same picture."""
import os
import shutil
import subprocess
from pathlib import Path

import numpy
import pytest
from PIL import Image

from host_reference import (OVAL_FADE_MODULE, PROBE_MODULE, faded_by_host, faded_file_by_host, random_picture,
                            read_picture)

PLUG_IN = Path(os.environ["GIMP_PLUG_IN"])
SELECTION = (5, 7, 17, 11)  # x, y, width, height
PROCEDURES = {"oval_fade": "plug-in-filter-module-cnts", "probe": "plug-in-filter-module-prob"}
MODULES = {"oval_fade": OVAL_FADE_MODULE, "probe": PROBE_MODULE}


def luma(rgb):
    """Rec. 601 in 8-bit fixed point, the plug-in's way back to gray."""
    wide = rgb.astype(numpy.uint32)
    return ((77 * wide[..., 0] + 150 * wide[..., 1] + 29 * wide[..., 2] + 128) >> 8).astype(numpy.uint8)


def write_inputs(folder):
    rgb = random_picture(37, 53, seed=1)
    Image.fromarray(rgb).save(folder / "rgb.png")
    Image.fromarray(random_picture(1, 1, seed=2)).save(folder / "pixel.png")
    Image.fromarray(random_picture(64, 7, seed=3)).save(folder / "narrow.png")
    Image.fromarray(random_picture(30, 40, seed=4)).save(folder / "selected.png")
    Image.fromarray(random_picture(21, 19, seed=5)[..., 0], "L").save(folder / "gray.png")
    alpha = random_picture(20, 31, seed=6)[..., 0]
    Image.fromarray(numpy.dstack([random_picture(20, 31, seed=7), alpha]), "RGBA").save(folder / "rgba.png")
    Image.fromarray(numpy.dstack([random_picture(15, 22, seed=8)[..., 0], alpha[:15, :22]]), "LA").save(
        folder / "gray-alpha.png")


CASES = [(name, module) for name in ("rgb", "pixel", "narrow", "gray", "rgba", "gray-alpha") for module in MODULES]

BATCH = """
(define (fade-file procedure input output selection)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE input input)))
         (drawable (car (gimp-image-get-active-drawable image))))
    (if selection (apply gimp-image-select-rectangle image CHANNEL-OP-REPLACE selection))
    (procedure RUN-NONINTERACTIVE image drawable)
    (file-png-save2 RUN-NONINTERACTIVE image drawable output output 0 6 0 0 0 0 0 0 1)
    (gimp-image-delete image)))
"""


@pytest.fixture(scope="module")
def gimp_run(tmp_path_factory):
    """Every case in one start of GIMP; returns the folder and GIMP's output."""
    work = tmp_path_factory.mktemp("gimp")
    # The plug-in as installed, beside the installed oval fade, which it
    # finds from where it is installed.
    prefix = work / "prefix"
    for component in ("runtime", "gimp"):
        subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["BUILD_DIR"], "--prefix", str(prefix),
                        "--component", component], check=True, stdout=subprocess.DEVNULL)
    installed = prefix / "lib" / "gimp" / "2.0" / "plug-ins" / PLUG_IN.name / PLUG_IN.name
    assert installed.is_file()
    home = work / "home"
    gimp_folder = home / ".config" / "GIMP" / "2.10"
    (gimp_folder / "plug-ins").mkdir(parents=True)
    os.symlink(installed.parent, gimp_folder / "plug-ins" / PLUG_IN.name)
    # The probe from the user's folder; broken modules, and one that will
    # vanish, from the folder the environment names.
    (gimp_folder / "filter-modules").mkdir()
    shutil.copy(PROBE_MODULE, gimp_folder / "filter-modules")
    named = work / "named"
    named.mkdir()
    shutil.copy(os.environ["NOT_A_MODULE"], named / "text.so")
    shutil.copy(os.environ["NO_FACTORY_MODULE"], named / "no_factory.so")
    shutil.copy(os.environ["NULL_FACTORY_MODULE"], named / "null_factory.so")
    shutil.copy(os.environ["RENDEZVOUS_MODULE"], named / "vanishing.so")
    write_inputs(work)

    batch = [BATCH]
    for name, module in CASES:
        batch.append(f'(fade-file {PROCEDURES[module]} "{work}/{name}.png" "{work}/{name}.{module}.png" #f)')
    for module in MODULES:
        batch.append(f'(fade-file {PROCEDURES[module]} "{work}/selected.png" "{work}/selected.{module}.png" '
                     f"'({' '.join(map(str, SELECTION))}))")
    # The module behind a registered procedure turns into a PNG file.
    batch.append(f'(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "{work}/pixel.png" "x")))'
                 f' (drawable (car (gimp-image-get-active-drawable image))))'
                 f' (file-png-save-defaults RUN-NONINTERACTIVE image drawable "{named}/vanishing.so" "x")'
                 f' (gimp-image-delete image))')
    (work / "batch.scm").write_text("\n".join(batch) + "\n")
    vanishing = (f'(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "{work}/pixel.png" "x")))'
                 f' (drawable (car (gimp-image-get-active-drawable image))))'
                 f' (plug-in-filter-module-meet RUN-NONINTERACTIVE image drawable))')
    environment = dict(os.environ, HOME=str(home), FILTER_MODULES_PATH=str(named))
    result = subprocess.run(["gimp-console-2.10", "-i", "-d", "-f", "-b", f'(load "{work}/batch.scm")',
                             "-b", vanishing, "-b", "(gimp-quit 0)"],
                            env=environment, capture_output=True, text=True, timeout=600)
    return work, result.stdout + result.stderr


def test_no_plug_in_crashed(gimp_run):
    _, output = gimp_run
    assert "crashed" not in output, output


@pytest.mark.parametrize("name,module", CASES)
def test_gives_filter_hosts_pixels(gimp_run, tmp_path, name, module):
    work, output = gimp_run
    faded = work / f"{name}.{module}.png"
    assert faded.exists(), output
    expected = tmp_path / "host.png"
    faded_file_by_host(work / f"{name}.png", expected, MODULES[module])
    with Image.open(faded) as image, Image.open(work / f"{name}.png") as original:
        gray = original.mode in ("L", "LA")
        assert image.mode == original.mode, "the drawable's kind changed"
        if gray:
            assert numpy.array_equal(numpy.asarray(image.convert("L")), luma(read_picture(expected)))
        else:
            assert numpy.array_equal(numpy.asarray(image.convert("RGB")), read_picture(expected))
        if "A" in original.mode:
            assert numpy.array_equal(numpy.asarray(image)[..., -1], numpy.asarray(original)[..., -1]), "alpha changed"


@pytest.mark.parametrize("module", sorted(MODULES))
def test_only_the_selection_changes_as_if_it_were_the_picture(gimp_run, tmp_path, module):
    work, output = gimp_run
    x, y, width, height = SELECTION
    original = read_picture(work / "selected.png")
    faded = read_picture(work / f"selected.{module}.png")
    expected = original.copy()
    expected[y:y + height, x:x + width] = faded_by_host(
        numpy.ascontiguousarray(original[y:y + height, x:x + width]), MODULES[module], tmp_path)
    assert numpy.array_equal(faded, expected)


def test_broken_modules_are_skipped_by_name(gimp_run):
    _, output = gimp_run
    for name in ("text.so", "no_factory.so", "null_factory.so"):
        assert f"{name} is skipped" in output


def test_a_module_that_is_gone_is_a_gimp_error_not_a_crash(gimp_run):
    _, output = gimp_run
    assert "plug-in-filter-module-meet: its filter module is no longer in any of the folders searched" in output

"""filtermodules against filter-host, and its promises about arrays, errors,
threads and where it finds the installed module."""
import gc
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import numpy
import pytest

import filtermodules
from host_reference import (OVAL_FADE_MODULE, PROBE_MODULE, SIZES, faded_by_host, random_picture)

MODULES = {"oval_fade": OVAL_FADE_MODULE, "probe": PROBE_MODULE}


@pytest.fixture(scope="module", params=sorted(MODULES))
def module_and_path(request):
    path = MODULES[request.param]
    return filtermodules.load(path), path


@pytest.mark.parametrize("height,width", SIZES + [(1080, 1920)])
def test_gives_filter_hosts_pixels(module_and_path, tmp_path, height, width):
    module, path = module_and_path
    picture = random_picture(height, width, seed=height * 10007 + width)
    expected = faded_by_host(picture, path, tmp_path)
    assert numpy.array_equal(module.create().apply(picture), expected)


@pytest.mark.parametrize("height,width", SIZES)
def test_blue_first_order_gives_the_same_pixels(module_and_path, tmp_path, height, width):
    module, path = module_and_path
    picture = random_picture(height, width, seed=width * 7919 + height)
    expected = faded_by_host(picture, path, tmp_path)
    blue_first = numpy.ascontiguousarray(picture[..., ::-1])
    faded = module.create().apply(blue_first, order="BGR")
    assert numpy.array_equal(faded[..., ::-1], expected)


@pytest.mark.parametrize("height,width", [(1, 1), (2, 3), (5, 4), (17, 33), (64, 101)])
def test_in_place_and_into_out_give_the_same_pixels(module_and_path, height, width):
    module, _ = module_and_path
    fade = module.create()
    picture = random_picture(height, width, seed=3)
    expected = fade.apply(picture)
    assert numpy.array_equal(picture, random_picture(height, width, seed=3)), "apply changed its input"

    in_place = picture.copy()
    assert fade.apply(in_place, out=in_place) is in_place
    assert numpy.array_equal(in_place, expected)

    out = numpy.full_like(picture, 77)
    assert fade.apply(picture, out) is out
    assert numpy.array_equal(out, expected)

    read_only = picture.copy()
    read_only.setflags(write=False)
    assert numpy.array_equal(fade.apply(read_only), expected)


@pytest.mark.parametrize("shift_rows,shift_bytes", [(1, 0), (-1, 0), (0, 3), (0, -3), (0, 1), (2, 5)])
def test_out_overlapping_the_input_gives_the_same_pixels(module_and_path, shift_rows, shift_bytes):
    module, _ = module_and_path
    fade = module.create()
    height, width = 9, 8  # rows of 24 bytes: the filter's own stride, where out is its working buffer
    row_bytes = 3 * width
    storage = random_picture(height + 6, width, seed=11).reshape(-1)
    start = 3 * row_bytes
    other = start + shift_rows * row_bytes + shift_bytes
    picture = storage[start:start + height * row_bytes].reshape(height, width, 3)
    out = storage[other:other + height * row_bytes].reshape(height, width, 3)
    expected = fade.apply(picture.copy())
    fade.apply(picture, out)
    assert numpy.array_equal(out, expected)


def not_contiguous():
    return numpy.zeros((4, 8, 3), numpy.uint8)[:, ::2]


def fortran_order():
    return numpy.asfortranarray(numpy.zeros((4, 5, 3), numpy.uint8))


BAD_ARRAYS = {
    "two dimensions": lambda: numpy.zeros((4, 5), numpy.uint8),
    "four channels": lambda: numpy.zeros((4, 5, 4), numpy.uint8),
    "one channel": lambda: numpy.zeros((4, 5, 1), numpy.uint8),
    "four dimensions": lambda: numpy.zeros((1, 4, 5, 3), numpy.uint8),
    "uint16": lambda: numpy.zeros((4, 5, 3), numpy.uint16),
    "int8": lambda: numpy.zeros((4, 5, 3), numpy.int8),
    "float32": lambda: numpy.zeros((4, 5, 3), numpy.float32),
    "not contiguous": not_contiguous,
    "Fortran order": fortran_order,
    "channels last reversed view": lambda: numpy.zeros((4, 5, 3), numpy.uint8)[..., ::-1],
    "rows reversed view": lambda: numpy.zeros((4, 5, 3), numpy.uint8)[::-1],
}


@pytest.mark.parametrize("name", sorted(BAD_ARRAYS))
def test_an_array_of_the_wrong_kind_is_a_value_error(name):
    fade = filtermodules.load(OVAL_FADE_MODULE).create()
    with pytest.raises(ValueError):
        fade.apply(BAD_ARRAYS[name]())
    with pytest.raises(ValueError):
        fade.apply(numpy.zeros((4, 5, 3), numpy.uint8), out=BAD_ARRAYS[name]())


def read_only(array):
    array.setflags(write=False)
    return array


BAD_OUTS = {
    "other height": lambda: numpy.zeros((5, 5, 3), numpy.uint8),
    "other width": lambda: numpy.zeros((4, 4, 3), numpy.uint8),
    "read-only": lambda: read_only(numpy.zeros((4, 5, 3), numpy.uint8)),
}


@pytest.mark.parametrize("name", sorted(BAD_OUTS))
def test_an_out_that_does_not_fit_is_a_value_error(name):
    fade = filtermodules.load(OVAL_FADE_MODULE).create()
    picture = random_picture(4, 5, seed=1)
    out = BAD_OUTS[name]()
    before = out.copy()
    with pytest.raises(ValueError):
        fade.apply(picture, out)
    assert numpy.array_equal(out, before)


@pytest.mark.parametrize("order", ["rgb", "RGBA", "", "BRG"])
def test_an_unknown_order_is_a_value_error(order):
    fade = filtermodules.load(OVAL_FADE_MODULE).create()
    with pytest.raises(ValueError):
        fade.apply(numpy.zeros((2, 2, 3), numpy.uint8), order=order)


@pytest.mark.parametrize("shape", [(0, 5, 3), (5, 0, 3), (0, 0, 3)])
def test_an_empty_picture_stays_empty(shape):
    fade = filtermodules.load(OVAL_FADE_MODULE).create()
    assert fade.apply(numpy.zeros(shape, numpy.uint8)).shape == shape


def test_the_filter_reports_its_id_and_id_list():
    fade = filtermodules.load(OVAL_FADE_MODULE).create()
    assert fade.filter_id == int.from_bytes(b"CNTS", "little")
    assert fade.id_list == "CNTS;"
    probe = filtermodules.load(pathlib.Path(PROBE_MODULE)).create()
    assert probe.filter_id == int.from_bytes(b"PROB", "little")
    assert probe.id_list == "PROB;"


def test_load_without_a_path_finds_the_built_oval_fade():
    module = filtermodules.load()
    assert os.path.samefile(module.path, OVAL_FADE_MODULE)


def test_a_missing_file_is_file_not_found(tmp_path):
    missing = tmp_path / "no_such_module.so"
    with pytest.raises(FileNotFoundError) as raised:
        filtermodules.load(missing)
    assert raised.value.filename == str(missing)


@pytest.mark.parametrize("variable,reason", [("NOT_A_MODULE", "cannot load"),
                                             ("NO_FACTORY_MODULE", "does not export CreateInstance")])
def test_a_file_that_is_no_filter_module_is_a_module_error(variable, reason):
    path = os.environ[variable]
    with pytest.raises(filtermodules.ModuleError, match=reason) as raised:
        filtermodules.load(path)
    assert path in str(raised.value)


def test_a_factory_that_returns_null_is_a_module_error():
    module = filtermodules.load(os.environ["NULL_FACTORY_MODULE"])
    with pytest.raises(filtermodules.ModuleError, match="returned null"):
        module.create()


def test_a_filter_keeps_its_module_loaded():
    fade = filtermodules.load(PROBE_MODULE).create()
    gc.collect()
    picture = random_picture(6, 7, seed=5)
    assert not numpy.array_equal(fade.apply(picture), picture)


def test_other_threads_run_while_a_filter_works():
    fade = filtermodules.load(os.environ["RENDEZVOUS_MODULE"]).create()
    pictures = [numpy.zeros((3, 3, 3), numpy.uint8) for _ in range(2)]
    threads = [threading.Thread(target=fade.apply, args=(picture, picture)) for picture in pictures]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all((picture == 255).all() for picture in pictures), "the two calls of Apply did not run at once"


def test_an_installed_copy_finds_the_installed_module(tmp_path):
    prefix = tmp_path / "prefix"
    for component in ("runtime", "python"):
        subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["BUILD_DIR"], "--prefix", str(prefix),
                        "--component", component], check=True, stdout=subprocess.DEVNULL)
    extensions = list(prefix.glob("lib/python3*/dist-packages/filtermodules*.so"))
    assert len(extensions) == 1, f"filtermodules installed as {extensions}"
    script = "import filtermodules; print(filtermodules.load().path)"
    environment = dict(os.environ, PYTHONPATH=str(extensions[0].parent))
    found = subprocess.run([sys.executable, "-c", script], env=environment, check=True,
                           capture_output=True, text=True).stdout.strip()
    installed = list(prefix.glob("lib/*/oval-fade/oval_fade.so"))
    assert len(installed) == 1
    assert os.path.samefile(found, installed[0])


def test_load_without_a_path_and_no_oval_fade_names_where_it_looked(tmp_path):
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(filtermodules.__file__, alone)
    script = ("import filtermodules\n"
              "try:\n    filtermodules.load()\n"
              "except FileNotFoundError as error:\n    print(error)\n")
    printed = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONPATH=str(alone)),
                             check=True, capture_output=True, text=True).stdout
    assert f"{alone}/oval_fade.so" in printed and "oval-fade/oval_fade.so" in printed

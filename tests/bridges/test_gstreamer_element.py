"""The GStreamer element filtermodule in gst-launch-1.0 pipelines, every
frame held to what filter-host writes for it as a picture."""
import os
import subprocess

import numpy
import pytest
from PIL import Image

from host_reference import (OVAL_FADE_MODULE, PROBE_MODULE, SIZES, faded_file_by_host, random_picture, read_picture,
                            write_picture)

MODULES = {"oval_fade": OVAL_FADE_MODULE, "probe": PROBE_MODULE}
FORMATS = ["RGB", "BGR", "RGBx", "BGRx", "xRGB", "xBGR", "RGBA", "BGRA", "ARGB", "ABGR"]


def launch(*pipeline):
    return subprocess.run(["gst-launch-1.0", "-q", *pipeline], capture_output=True, text=True, timeout=120)


def fade_file(source, target, module=None, caps=None):
    element = ["filtermodule"] + ([f"module={module}"] if module else [])
    forced = [caps, "!"] if caps else []
    result = launch("filesrc", f"location={source}", "!", "pngdec", "!", "videoconvert", "!", *forced, *element,
                    "!", "videoconvert", "!", "pngenc", "!", "filesink", f"location={target}")
    assert result.returncode == 0, result.stderr


def assert_same_as_host(picture_path, module, tmp_path, **options):
    faded = tmp_path / "element.png"
    expected = tmp_path / "host.png"
    fade_file(picture_path, faded, module, **options)
    faded_file_by_host(picture_path, expected, module or OVAL_FADE_MODULE)
    assert numpy.array_equal(read_picture(faded), read_picture(expected))


@pytest.mark.parametrize("module", sorted(MODULES))
@pytest.mark.parametrize("height,width", SIZES)
def test_gives_filter_hosts_pixels(tmp_path, module, height, width):
    source = tmp_path / "input.png"
    write_picture(random_picture(height, width, seed=height * 613 + width), source)
    assert_same_as_host(source, MODULES[module], tmp_path)


@pytest.mark.parametrize("module", sorted(MODULES))
@pytest.mark.parametrize("video_format", FORMATS)
def test_every_format_gives_filter_hosts_pixels(tmp_path, module, video_format):
    source = tmp_path / "input.png"
    write_picture(random_picture(13, 11, seed=17), source)
    assert_same_as_host(source, MODULES[module], tmp_path, caps=f"video/x-raw,format={video_format}")


@pytest.mark.parametrize("video_format", ["RGBA", "ARGB", "BGRA", "ABGR"])
def test_alpha_is_kept(tmp_path, video_format):
    source = tmp_path / "input.png"
    rgba = numpy.dstack([random_picture(9, 14, seed=2), random_picture(9, 14, seed=3)[..., :1]])
    Image.fromarray(rgba, "RGBA").save(source)
    faded = tmp_path / "element.png"
    fade_file(source, faded, PROBE_MODULE, caps=f"video/x-raw,format={video_format}")
    with Image.open(faded) as image:
        assert numpy.array_equal(numpy.asarray(image.convert("RGBA"))[..., 3], rgba[..., 3])


@pytest.mark.parametrize("kind", ["gray", "palette", "alpha"])
def test_other_kinds_of_png_give_filter_hosts_pixels(tmp_path, kind):
    source = tmp_path / "input.png"
    rgb = random_picture(23, 29, seed=5)
    if kind == "gray":
        Image.fromarray(rgb[..., 0], "L").save(source)
    elif kind == "palette":
        Image.fromarray(rgb).quantize(colors=40).save(source)
    else:
        Image.fromarray(numpy.dstack([rgb, rgb[..., :1]]), "RGBA").save(source)
    assert_same_as_host(source, PROBE_MODULE, tmp_path)


def test_without_a_module_it_runs_the_oval_fade(tmp_path):
    source = tmp_path / "input.png"
    write_picture(random_picture(31, 45, seed=6), source)
    assert_same_as_host(source, None, tmp_path)


def test_every_frame_of_a_video_gives_filter_hosts_pixels(tmp_path):
    """videotestsrc at 1920x1080, each frame written before and after the
    element, and each after held to filter-host's of the one before."""
    result = launch("videotestsrc", "num-buffers=3", "pattern=ball", "!",
                    "video/x-raw,format=RGB,width=1920,height=1080", "!", "tee", "name=split",
                    "split.", "!", "queue", "!", "pngenc", "!", "multifilesink", f"location={tmp_path}/in%d.png",
                    "split.", "!", "queue", "!", "filtermodule", f"module={PROBE_MODULE}", "!", "pngenc", "!",
                    "multifilesink", f"location={tmp_path}/out%d.png")
    assert result.returncode == 0, result.stderr
    for frame in range(3):
        expected = tmp_path / f"host{frame}.png"
        faded_file_by_host(tmp_path / f"in{frame}.png", expected, PROBE_MODULE)
        assert numpy.array_equal(read_picture(tmp_path / f"out{frame}.png"), read_picture(expected)), frame


@pytest.mark.parametrize("module,reason", [
    ("/no/such/module.so", "No such file or directory"),
    (os.environ["NOT_A_MODULE"], "cannot load module"),
    (os.environ["NO_FACTORY_MODULE"], "does not export CreateInstance"),
    (os.environ["NULL_FACTORY_MODULE"], "returned null"),
])
def test_a_missing_or_broken_module_is_an_error_on_the_bus(tmp_path, module, reason):
    source = tmp_path / "input.png"
    write_picture(random_picture(4, 4, seed=7), source)
    result = launch("filesrc", f"location={source}", "!", "pngdec", "!", "videoconvert", "!", "filtermodule",
                    f"module={module}", "!", "fakesink")
    assert result.returncode > 0, "gst-launch-1.0 did not fail, or died of a signal"
    assert "ERROR: from element" in result.stderr and "filtermodule" in result.stderr
    assert module in result.stderr and reason in result.stderr


def test_an_installed_copy_runs_the_installed_oval_fade(tmp_path):
    prefix = tmp_path / "prefix"
    for component in ("runtime", "gstreamer"):
        subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["BUILD_DIR"], "--prefix", str(prefix),
                        "--component", component], check=True, stdout=subprocess.DEVNULL)
    elements = list(prefix.glob("lib/*/gstreamer-1.0/libgstfiltermodule.so"))
    installed = list(prefix.glob("lib/*/oval-fade/oval_fade.so"))
    assert len(elements) == 1 and len(installed) == 1
    environment = dict(os.environ, GST_PLUGIN_PATH=str(elements[0].parent),
                       GST_REGISTRY=str(tmp_path / "registry.bin"))
    source, faded, expected = tmp_path / "input.png", tmp_path / "element.png", tmp_path / "host.png"
    write_picture(random_picture(17, 22, seed=8), source)
    result = subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={source}", "!", "pngdec", "!",
                             "videoconvert", "!", "filtermodule", "!", "videoconvert", "!", "pngenc", "!", "filesink",
                             f"location={faded}"], env=environment, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    faded_file_by_host(source, expected, OVAL_FADE_MODULE)
    assert numpy.array_equal(read_picture(faded), read_picture(expected))
    described = subprocess.run(["gst-inspect-1.0", "filtermodule"], env=environment, capture_output=True, text=True,
                               check=True).stdout
    assert f'Default: "{installed[0]}"' in described

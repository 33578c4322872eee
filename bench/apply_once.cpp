// One Apply at a given size, through the loaded module or the reference, so
// that callgrind can count its instructions:
//   valgrind --tool=callgrind --toggle-collect='OvalFadeFilter::Apply*' oval_fade_apply_once module 1024 1024
//   valgrind --tool=callgrind --toggle-collect='reference::Fade*' oval_fade_apply_once reference 1024 1024
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_picture.h"
#include "filter_host/filter_module.h"
#include "oval_fade_reference.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "module") != 0 && std::strcmp(argv[1], "reference") != 0)) {
        std::fprintf(stderr, "usage: %s module|reference WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    bench::Picture picture(std::atoi(argv[2]), std::atoi(argv[3]));
    if (std::strcmp(argv[1], "reference") == 0) {
        reference::Fade(picture.width, picture.height, picture.src.data(), picture.dst.data());
    } else {
        const filter_host::FilterModule module = filter_host::FilterModule::Open(OVAL_FADE_MODULE_PATH);
        module.CreateFilter()->Apply(picture.width, picture.height, picture.src.data(), picture.dst.data(), 0);
    }
    return 0;
}

/* A host in plain C: it loads the module, calls CreateInstance and drives the
 * object only by slot index in its operation table, with the object pointer
 * first, as a host written in another language would. It pins the physical
 * table layout of each platform down:
 *   Itanium (Linux):  GetFilterId, Apply, ~complete, ~deleting,
 *                     GetFilterIdList, FindNextSeparator
 *   Microsoft:        GetFilterId, Apply, scalar deleting destructor,
 *                     GetFilterIdList, FindNextSeparator
 * On 32-bit Windows the operations are called as __thiscall, unless
 * TABLE_HOST_CALL_CDECL is defined: that build calls them the wrong way on
 * purpose and must fail.
 * Usage: table_host <module path>. Exit status 0 when every check passes. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#if defined(_WIN32) && defined(__i386__) && !defined(TABLE_HOST_CALL_CDECL)
#define OPERATION __attribute__((thiscall))
#else
#define OPERATION
#endif

#if defined(_WIN32)
enum { kGetFilterId = 0, kApply = 1, kDestroy = 2, kGetFilterIdList = 3, kFindNextSeparator = 4 };
#else
enum { kGetFilterId = 0, kApply = 1, kDestroyComplete = 2, kDestroy = 3, kGetFilterIdList = 4, kFindNextSeparator = 5 };
#endif

typedef void (*AnyFunction)(void);
typedef void* (*CreateInstanceFunction)(void);
typedef uint32_t(OPERATION* GetFilterIdFunction)(void* self);
typedef int32_t(OPERATION* ApplyFunction)(void* self, int32_t width, int32_t height, const uint8_t* src,
                                          uint8_t* dst, int32_t extra);
typedef const char*(OPERATION* GetFilterIdListFunction)(void* self);
typedef const char*(OPERATION* FindNextSeparatorFunction)(void* self, const char* text);
#if defined(_WIN32)
typedef void*(OPERATION* DestroyFunction)(void* self, unsigned flags);
#else
typedef void (*DestroyFunction)(void* self);
#endif

static int Fail(const char* what) {
    fprintf(stderr, "table_host: %s\n", what);
    return 1;
}

static AnyFunction FindFactory(const char* path) {
    AnyFunction factory = NULL;
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    FARPROC symbol = module != NULL ? GetProcAddress(module, "CreateInstance") : NULL;
    factory = (AnyFunction)symbol;
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void* symbol = module != NULL ? dlsym(module, "CreateInstance") : NULL;
    memcpy(&factory, &symbol, sizeof factory);
#endif
    return factory;
}

/* 4x4, all 0: row 0 and column 0 turn white, the other nine pixels stay 0.
 * Rows are 12 bytes, so the buffer has no padding. */
static int CheckApply(void* object, const AnyFunction* table) {
    uint8_t pixels[4 * 12];
    int x;
    int y;
    memset(pixels, 0, sizeof pixels);
    if (((ApplyFunction)table[kApply])(object, 4, 4, pixels, pixels, 0) != 1) {
        return Fail("Apply did not return 1");
    }
    for (y = 0; y < 4; ++y) {
        for (x = 0; x < 4; ++x) {
            const uint8_t expected = (x == 0 || y == 0) ? 255 : 0;
            const uint8_t* pixel = pixels + 12 * y + 3 * x;
            if (pixel[0] != expected || pixel[1] != expected || pixel[2] != expected) {
                return Fail("Apply gave the wrong 4x4 image");
            }
        }
    }
    return 0;
}

static int CheckObject(void* object) {
    const AnyFunction* table;
    int32_t words[2];
    const char* storedList;
    const char* list;
    static const char twoEntries[] = "AB;CD;";

    memcpy(&table, object, sizeof table);
    memcpy(words, (const char*)object + sizeof table, sizeof words);
    memcpy(&storedList, (const char*)object + sizeof table + sizeof words, sizeof storedList);
    if (words[0] != 0 || words[1] != 0 || storedList != NULL) {
        return Fail("a new object's data is not zero");
    }
    if (((GetFilterIdFunction)table[kGetFilterId])(object) != 0x53544E43u) {
        return Fail("GetFilterId is not 0x53544E43");
    }
    if (CheckApply(object, table) != 0) {
        return 1;
    }
    list = ((GetFilterIdListFunction)table[kGetFilterIdList])(object);
    if (list == NULL || strcmp(list, "CNTS;") != 0) {
        return Fail("GetFilterIdList is not \"CNTS;\"");
    }
    memcpy(&storedList, (const char*)object + sizeof table + sizeof words, sizeof storedList);
    if (((GetFilterIdListFunction)table[kGetFilterIdList])(object) != list || storedList != list) {
        return Fail("the ID-list text is not kept in the object");
    }
    if (((FindNextSeparatorFunction)table[kFindNextSeparator])(object, twoEntries) != twoEntries + 2 ||
        ((FindNextSeparatorFunction)table[kFindNextSeparator])(object, list) != NULL) {
        return Fail("FindNextSeparator found the wrong separator");
    }
#if defined(_WIN32)
    if (((DestroyFunction)table[kDestroy])(object, 1u) != object) {
        return Fail("the scalar deleting destructor did not return the object");
    }
#else
    ((DestroyFunction)table[kDestroy])(object);
#endif
    return 0;
}

int main(int argc, char** argv) {
    AnyFunction factory;
    void* object;
    if (argc != 2) {
        return Fail("usage: table_host <module>");
    }
    factory = FindFactory(argv[1]);
    if (factory == NULL) {
        return Fail("cannot load the module or find CreateInstance");
    }
    object = ((CreateInstanceFunction)factory)();
    if (object == NULL) {
        return Fail("CreateInstance returned null");
    }
    puts("table_host: created a filter object");
    fflush(stdout);
    if (CheckObject(object) != 0) {
        return 1;
    }
    puts("table_host: every operation answered at its slot");
    return 0;
}

#include "jpeg_block_arrays.h"

#include <jerror.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "task_batch.h"
#include "zeroed_pages.h"

// libjpeg declares the type and leaves it to its memory manager; every
// function that receives one of these is in this file.
struct jvirt_barray_control {
    JDIMENSION blocksPerRow = 0;
    JDIMENSION rowCount = 0;
    JDIMENSION mostRowsAtOnce = 0;
    filter_host::ZeroedPages pages;
    std::vector<JBLOCKROW> rows;  // every row, once the pages are mapped
    std::size_t prefaulted = 0;   // bytes from the start queued to be faulted in
    std::size_t released = 0;     // bytes from the start queued to be handed back
    // Where the array is another's: its rows, read as they are, and rows
    // of its own to take what is written.
    const jvirt_barray_control* lent = nullptr;
    std::vector<JCOEF> writtenCoefficients;
    std::vector<JBLOCKROW> writtenRows;
    // Where the array is a window: its slots, a ring of whole iMCU rows
    // that `rows` points into, and the first iMCU row not yet reached.
    std::vector<JCOEF> window;
    JDIMENSION unreachedRow = 0;
};

namespace filter_host {
namespace {

[[noreturn]] void Fail(j_common_ptr info, int code) {
    info->err->msg_code = code;
    (*info->err->error_exit)(info);
    // error_exit leaves by longjmp; a handler that returned would leave
    // libjpeg to go on with an array it does not have.
    std::abort();
}

JpegBlockArrays* KeeperOf(j_common_ptr info) {
    return static_cast<JpegBlockArrays*>(info->client_data);
}

std::size_t RowBytes(const jvirt_barray_control& array) {
    return static_cast<std::size_t>(array.blocksPerRow) * sizeof(JBLOCK);
}

// The rows [first, first + count) of `array`, as libjpeg's own manager
// gives them; an access outside the array fails as it does there.
JBLOCKARRAY RowsOf(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION first, JDIMENSION count) {
    const std::uint64_t end = std::uint64_t{first} + count;
    if (array->rows.empty() || end > array->rowCount) {
        Fail(info, JERR_BAD_VIRTUAL_ACCESS);
    }
    return array->rows.data() + first;
}

// Rows [first, first + count) of a borrowed array: the lender's to read,
// its own to write.
JBLOCKARRAY BorrowedRowsOf(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION first, JDIMENSION count,
                           boolean writable) {
    if (writable == FALSE) {
        return RowsOf(info, const_cast<jvirt_barray_ptr>(array->lent), first, count);
    }
    if (count > array->writtenRows.size() || std::uint64_t{first} + count > array->rowCount) {
        Fail(info, JERR_BAD_VIRTUAL_ACCESS);
    }
    return array->writtenRows.data();
}

// Room for what a decoder writes to a borrowed array, a few rows at a
// time; false when there is none.
bool MakeWrittenRows(jvirt_barray_control* array) {
    try {
        array->writtenCoefficients.resize(std::size_t{array->mostRowsAtOnce} * array->blocksPerRow * DCTSIZE2);
        array->writtenRows.resize(array->mostRowsAtOnce);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (JDIMENSION row = 0; row < array->mostRowsAtOnce; ++row) {
        array->writtenRows[row] = reinterpret_cast<JBLOCKROW>(array->writtenCoefficients.data() +
                                                              std::size_t{row} * array->blocksPerRow * DCTSIZE2);
    }
    return true;
}

// The array's memory and its table of rows; false when there is no room.
bool MapArray(jvirt_barray_control* array) {
    const std::uint64_t bytes = std::uint64_t{array->rowCount} * RowBytes(*array);
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) {
        return false;
    }
    try {
        array->pages = ZeroedPages(static_cast<std::size_t>(bytes));
        array->rows.resize(array->rowCount);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (JDIMENSION row = 0; row < array->rowCount; ++row) {
        array->rows[row] = reinterpret_cast<JBLOCKROW>(array->pages.Data() + row * RowBytes(*array));
    }
    return true;
}

// The slots of a window of `iMcuRows` iMCU rows and the table of every
// row of the array, each row pointing into its slot; false when there is
// no room.
bool MapWindow(jvirt_barray_control* array, JDIMENSION iMcuRows) {
    const std::size_t slotRows = std::size_t{iMcuRows} * std::max<JDIMENSION>(array->mostRowsAtOnce, 1);
    try {
        array->window.resize(slotRows * array->blocksPerRow * DCTSIZE2);
        array->rows.resize(array->rowCount);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (JDIMENSION row = 0; row < array->rowCount; ++row) {
        array->rows[row] = reinterpret_cast<JBLOCKROW>(array->window.data() +
                                                       (row % slotRows) * array->blocksPerRow * DCTSIZE2);
    }
    return true;
}

// The iMCU row of an array's row: libjpeg reaches a window's arrays an
// iMCU row at a time, `mostRowsAtOnce` rows.
JDIMENSION IMcuRowOf(const jvirt_barray_control& array, JDIMENSION row) {
    return row / std::max<JDIMENSION>(array.mostRowsAtOnce, 1);
}

}  // namespace

JpegBlockArrays::JpegBlockArrays(TaskRunner* runner) : workers(runner) {
    if (workers != nullptr && workers->ThreadCount() >= 2) {
        prefaults = std::make_unique<TaskBatch>(workers);
    }
}

JpegBlockArrays::~JpegBlockArrays() {
    StopPrefaults();
    releases.reset();
}

void JpegBlockArrays::TakeOver(jpeg_decompress_struct* info) {
    info->client_data = this;
    libraryRealize = info->mem->realize_virt_arrays;
    info->mem->request_virt_barray = Request;
    info->mem->realize_virt_arrays = Realize;
    info->mem->access_virt_barray = AccessAhead;
}

void JpegBlockArrays::BorrowFrom(const JpegBlockArrays& arraysLender, jpeg_decompress_struct* info) {
    lender = &arraysLender;
    TakeOver(info);
}

void JpegBlockArrays::TakeOverAsWindow(jpeg_decompress_struct* info, JDIMENSION iMcuRows) {
    TakeOver(info);
    windowRows = std::max<JDIMENSION>(iMcuRows, 1);
    info->mem->access_virt_barray = AccessWindow;
}

void JpegBlockArrays::LendWindowTo(jpeg_compress_struct* info, BlockRowSupplier* rowSupplier) {
    info->client_data = this;
    supplier = rowSupplier;
    info->mem->access_virt_barray = AccessWindowLent;
}

void JpegBlockArrays::LendTo(jpeg_compress_struct* info, bool lastUse) {
    info->client_data = this;
    info->mem->access_virt_barray = AccessLent;
    if (lastUse && workers != nullptr && workers->ThreadCount() >= 2) {
        releases = std::make_unique<TaskBatch>(workers);
    }
}

void JpegBlockArrays::StopPrefaults() {
    stopping.store(true, std::memory_order_relaxed);
    prefaults.reset();
}

jvirt_barray_ptr JpegBlockArrays::Request(j_common_ptr info, int pool, boolean, JDIMENSION blocksPerRow,
                                          JDIMENSION rows, JDIMENSION maxAccess) {
    if (pool != JPOOL_IMAGE) {
        Fail(info, JERR_BAD_POOL_ID);
    }
    JpegBlockArrays* keeper = KeeperOf(info);
    const jvirt_barray_control* lent = keeper->LentArray(blocksPerRow, rows);
    if (keeper->lender != nullptr && lent == nullptr) {
        Fail(info, JERR_BAD_VIRTUAL_ACCESS);
    }
    jvirt_barray_control* array = nullptr;
    try {
        keeper->arrays.push_back(std::make_unique<jvirt_barray_control>());
        array = keeper->arrays.back().get();
    } catch (const std::bad_alloc&) {
        array = nullptr;
    }
    if (array == nullptr) {
        Fail(info, JERR_OUT_OF_MEMORY);
    }
    array->blocksPerRow = blocksPerRow;
    array->rowCount = rows;
    array->mostRowsAtOnce = maxAccess;
    array->lent = lent;
    return array;
}

void JpegBlockArrays::Realize(j_common_ptr info) {
    JpegBlockArrays* keeper = KeeperOf(info);
    (*keeper->libraryRealize)(info);
    if (!keeper->MapArrays()) {
        Fail(info, JERR_OUT_OF_MEMORY);
    }
}

bool JpegBlockArrays::MapArrays() {
    for (const auto& array : arrays) {
        if (array->lent != nullptr) {
            if (array->writtenRows.empty() && !MakeWrittenRows(array.get())) {
                return false;
            }
        } else if (windowRows != 0) {
            if (array->rows.empty() && array->rowCount != 0 && !MapWindow(array.get(), windowRows)) {
                return false;
            }
        } else if (array->rows.empty() && array->rowCount != 0 && !MapArray(array.get())) {
            return false;
        }
    }
    return true;
}

// The lender's array that the next request stands for, when it is of the
// size asked for; the requests come in the lender's order, one an array.
const jvirt_barray_control* JpegBlockArrays::LentArray(JDIMENSION blocksPerRow, JDIMENSION rows) const {
    if (lender == nullptr || arrays.size() >= lender->arrays.size()) {
        return nullptr;
    }
    const jvirt_barray_control* lent = lender->arrays[arrays.size()].get();
    return lent->blocksPerRow == blocksPerRow && lent->rowCount == rows ? lent : nullptr;
}

JBLOCKARRAY JpegBlockArrays::AccessLent(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                        JDIMENSION rowCount, boolean) {
    JBLOCKARRAY rows = RowsOf(info, array, firstRow, rowCount);
    KeeperOf(info)->ReleaseBehind(array, firstRow);
    return rows;
}

JBLOCKARRAY JpegBlockArrays::AccessAhead(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                         JDIMENSION rowCount, boolean writable) {
    if (array->lent != nullptr) {
        return BorrowedRowsOf(info, array, firstRow, rowCount, writable);
    }
    JBLOCKARRAY rows = RowsOf(info, array, firstRow, rowCount);
    KeeperOf(info)->PrefaultAhead(array, firstRow + rowCount);
    return rows;
}

// The decoder's reach: rows within the window, each slot cleared when its
// row is first reached, since the slot last held a row the compressor has
// passed.
JBLOCKARRAY JpegBlockArrays::AccessWindow(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                          JDIMENSION rowCount, boolean) {
    JBLOCKARRAY rows = RowsOf(info, array, firstRow, rowCount);
    const JpegBlockArrays* keeper = KeeperOf(info);
    const JDIMENSION first = IMcuRowOf(*array, firstRow);
    const JDIMENSION last = IMcuRowOf(*array, firstRow + std::max<JDIMENSION>(rowCount, 1) - 1);
    if (first < keeper->windowStart || std::uint64_t{last} >= std::uint64_t{keeper->windowStart} + keeper->windowRows) {
        Fail(info, JERR_BAD_VIRTUAL_ACCESS);
    }
    for (JDIMENSION row = firstRow; row < firstRow + rowCount; ++row) {
        if (IMcuRowOf(*array, row) >= array->unreachedRow) {
            std::memset(rows[row - firstRow], 0, RowBytes(*array));
        }
    }
    array->unreachedRow = std::max(array->unreachedRow, last + 1);
    return rows;
}

// The compressor's reach: the iMCU row it asks for, made ready by the
// supplier, with every row before it out of the window.
JBLOCKARRAY JpegBlockArrays::AccessWindowLent(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                              JDIMENSION rowCount, boolean) {
    JBLOCKARRAY rows = RowsOf(info, array, firstRow, rowCount);
    JpegBlockArrays* keeper = KeeperOf(info);
    const JDIMENSION row = IMcuRowOf(*array, firstRow);
    if (row < keeper->windowStart || IMcuRowOf(*array, firstRow + std::max<JDIMENSION>(rowCount, 1) - 1) != row) {
        Fail(info, JERR_BAD_VIRTUAL_ACCESS);
    }
    keeper->windowStart = row;
    if (!keeper->supplier->Supply(row) || row >= array->unreachedRow) {
        Fail(info, JERR_BAD_VIRTUAL_ACCESS);
    }
    return rows;
}

// Beneath libjpeg's frames, so nothing may leave by exception: a piece
// that cannot be queued is faulted in by the decoder as it writes.
void JpegBlockArrays::PrefaultAhead(jvirt_barray_control* array, JDIMENSION reachedRow) {
    if (prefaults == nullptr) {
        return;
    }
    const std::size_t reached = static_cast<std::size_t>(reachedRow) * RowBytes(*array);
    const ZeroedPages* pages = &array->pages;
    const std::atomic<bool>* stop = &stopping;
    try {
        while (array->prefaulted < pages->Size() && array->prefaulted < reached + kPrefaultAheadBytes) {
            const std::size_t from = array->prefaulted;
            prefaults->Add([pages, stop, from] {
                if (!stop->load(std::memory_order_relaxed)) {
                    pages->Prefault(from, from + kPrefaultPieceBytes);
                }
            });
            array->prefaulted += kPrefaultPieceBytes;
        }
    } catch (...) {
        array->prefaulted = pages->Size();
    }
}

// Beneath libjpeg's frames, as PrefaultAhead is: a piece that cannot be
// queued goes back with the rest.
void JpegBlockArrays::ReleaseBehind(jvirt_barray_control* array, JDIMENSION passedRow) {
    if (releases == nullptr) {
        return;
    }
    const std::size_t passed = static_cast<std::size_t>(passedRow) * RowBytes(*array);
    const ZeroedPages* pages = &array->pages;
    try {
        while (array->released + kPrefaultPieceBytes <= passed) {
            const std::size_t from = array->released;
            releases->Add([pages, from] { pages->Release(from, from + kPrefaultPieceBytes); });
            array->released += kPrefaultPieceBytes;
        }
    } catch (...) {
        array->released = pages->Size();
    }
}

}  // namespace filter_host

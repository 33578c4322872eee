// The coefficient arrays of libjpeg's transcoding calls, held by this host
// rather than by libjpeg's memory manager: each array one fresh mapping,
// which reads as zero without a zeroing pass, its rows all in memory, and
// with threads to spare its pages faulted in ahead of where the decoder
// has reached, a few pieces ahead and no further, so that a file whose
// data ends early costs only the pages its data reached.
#ifndef IMAGING_JPEG_BLOCK_ARRAYS_H
#define IMAGING_JPEG_BLOCK_ARRAYS_H

// jpeglib.h needs size_t and FILE declared before it.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>

struct jvirt_barray_control;

namespace filter_host {

class TaskBatch;
class TaskRunner;

// Makes the rows of one iMCU row (counted from the top) ready for a
// compressor that reads a window of block arrays: decodes the input that
// far, and leaves the blocks as they are to be coded. Called beneath
// libjpeg's frames, so it must not throw; false when the row cannot be
// made ready, after which the compressor fails.
class BlockRowSupplier {
public:
    virtual ~BlockRowSupplier() = default;
    virtual bool Supply(JDIMENSION iMcuRow) = 0;
};

class JpegBlockArrays {
public:
    // Pages are faulted in a piece at a time, each a few milliseconds of a
    // core's work, at most this far ahead of the decoder's furthest row:
    // enough to keep the decoder clear of faults, without spending much
    // more than its data reaches. They go back in pieces of the same size.
    static constexpr std::size_t kPrefaultPieceBytes = std::size_t{8} << 20;
    static constexpr std::size_t kPrefaultAheadBytes = 3 * kPrefaultPieceBytes;

    // Pages are faulted in on `workers` where it has two threads or more.
    explicit JpegBlockArrays(TaskRunner* workers = nullptr);
    ~JpegBlockArrays();
    JpegBlockArrays(const JpegBlockArrays&) = delete;
    JpegBlockArrays& operator=(const JpegBlockArrays&) = delete;

    // Makes this object the keeper of every block array `info` asks for,
    // which then live as long as this object does. Between
    // jpeg_create_decompress and jpeg_start_decompress; takes the
    // decompressor's client_data.
    void TakeOver(jpeg_decompress_struct* info);

    // As TakeOver, for a decoder that decodes pixels from the blocks of
    // `lender`'s arrays, read whole and left as they are while `info`
    // reads them, and outliving this object: the arrays `info` asks for
    // are the lender's, of the same sizes, which it reads, while what it
    // writes (were it to meet any coded data) goes to rows of its own.
    void BorrowFrom(const JpegBlockArrays& lender, jpeg_decompress_struct* info);

    // As TakeOver, for a decoder that reads a file in one pass over its
    // rows, where the arrays hold a window of `iMcuRows` iMCU rows rather
    // than the whole picture: the rows from the compressor's current one
    // (LendWindowTo) on. An access outside the window fails through the
    // error manager, as an access beyond an array does; a row first
    // reached reads as zero, as a whole array's would.
    void TakeOverAsWindow(jpeg_decompress_struct* info, JDIMENSION iMcuRows);

    // Lets a compressor read the window as jpeg_write_coefficients does,
    // in one pass over the rows: each iMCU row it asks for is handed first
    // to `supplier`, which outlives the compression, and the rows before
    // it leave the window. After jpeg_create_compress; takes the
    // compressor's client_data.
    void LendWindowTo(jpeg_compress_struct* info, BlockRowSupplier* supplier);

    // Lets a compressor reach these arrays, as jpeg_write_coefficients
    // does; after jpeg_create_compress, and takes the compressor's
    // client_data. With `lastUse`, the compressor is the arrays' last
    // reader and codes them in one pass, row by row: with threads to
    // spare, the pages of the rows it has passed go back to the system as
    // it goes, which would otherwise cost the time of handing all of them
    // back at the end.
    void LendTo(jpeg_compress_struct* info, bool lastUse);

    // No more pages are faulted in ahead; returns once none is being.
    // Called once the decoder has read what it will.
    void StopPrefaults();

private:
    static jvirt_barray_ptr Request(j_common_ptr info, int pool, boolean preZero, JDIMENSION blocksPerRow,
                                    JDIMENSION rows, JDIMENSION maxAccess);
    static void Realize(j_common_ptr info);
    static JBLOCKARRAY AccessLent(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                  JDIMENSION rowCount, boolean writable);
    static JBLOCKARRAY AccessWindow(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                    JDIMENSION rowCount, boolean writable);
    static JBLOCKARRAY AccessWindowLent(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                        JDIMENSION rowCount, boolean writable);
    static JBLOCKARRAY AccessAhead(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION firstRow,
                                   JDIMENSION rowCount, boolean writable);

    bool MapArrays();
    const jvirt_barray_control* LentArray(JDIMENSION blocksPerRow, JDIMENSION rows) const;
    void PrefaultAhead(jvirt_barray_control* array, JDIMENSION reachedRow);
    void ReleaseBehind(jvirt_barray_control* array, JDIMENSION passedRow);

    TaskRunner* workers;
    const JpegBlockArrays* lender = nullptr;
    std::vector<std::unique_ptr<jvirt_barray_control>> arrays;
    void (*libraryRealize)(j_common_ptr) = nullptr;
    std::atomic<bool> stopping{false};
    std::unique_ptr<TaskBatch> prefaults;
    std::unique_ptr<TaskBatch> releases;
    // With a window: how many iMCU rows it holds (none without one), its
    // first, and what makes each row ready for the compressor.
    JDIMENSION windowRows = 0;
    JDIMENSION windowStart = 0;
    BlockRowSupplier* supplier = nullptr;
};

}  // namespace filter_host

#endif

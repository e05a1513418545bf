/*
 * Turns an MSZIP stream into plain bytes and back, with one zlib stream that is reset for each
 * block. Inflating first adds up the sizes in the block headers to allocate once, then decodes
 * each block into the caller's buffer, where the bytes just written serve as the next block's
 * dictionary, and shows the growing stream to a callback. Deflating does the reverse, with the
 * preceding input as the dictionary. Zlib's state is tied to a scope, so a thrown MszipError still
 * releases it.
 */
#include "host/xfile/mszip.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/xfile/xfile.h"

namespace velmora::xfile::detail {

namespace {
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kBlock = 32768;  // input per block when deflating; the dictionary's size
}  // namespace

ZStream::ZStream(Mode mode) : mode_(mode) {
    // Negative window bits select raw deflate, without zlib's header and checksum.
    started_ = mode == Mode::Inflate
                   ? inflateInit2(&zs_, -MAX_WBITS) == Z_OK
                   : deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ZStream::~ZStream() {
    if (!started_) return;
    if (mode_ == Mode::Inflate) inflateEnd(&zs_);
    else deflateEnd(&zs_);
}

// Never shrinks. Growing moves the data, so pointers taken earlier become invalid.
void InflatedBuffer::Reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto grown = std::make_unique_for_overwrite<char[]>(n);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = n;
}

char* InflatedBuffer::Extend(std::size_t n) {
    // size_ never exceeds capacity_, so the subtraction cannot wrap as an addition could.
    if (n > capacity_ - size_) Reserve(size_ + n);
    char* at = data_.get() + size_;
    size_ += n;
    return at;
}

void InflateMszip(std::string_view data, std::uint64_t maxInflatedBytes, InflatedBuffer& out,
                  const std::function<void(const char*, std::size_t)>& afterBlock) {
    auto fail = [&](std::size_t at, const std::string& what) -> void { throw MszipError{at, what}; };
    // Low byte first: 0x34 0x12 gives 0x1234. The casts keep bytes above 0x7F from turning
    // negative; callers check that both bytes exist.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[at]) |
                                          (static_cast<std::uint8_t>(data[at + 1]) << 8));
    };
    std::size_t pos = kHeaderSize;
    if (data.size() < pos + 4) fail(pos, "compressed file ends before its size field");
    std::uint32_t total = u16(pos) | (u16(pos + 2) << 16);
    pos += 4;
    // `out` may already hold data such as the file header; limits and dictionaries count from
    // here.
    const std::size_t start = out.size();
    const std::uint64_t ratioLimit = std::uint64_t{data.size()} * kMaxInflateRatio + kInflateAllowance;
    // The smallest of the three holds, and tooMuch compares against it to name the one that was
    // hit.
    const std::uint64_t limit = std::min<std::uint64_t>({total, ratioLimit, maxInflatedBytes});
    auto tooMuch = [&]() -> std::string {
        if (limit == total)
            return "inflated data exceeds the " + std::to_string(total) + " bytes the size field declares";
        if (limit == ratioLimit)
            return "inflated data exceeds " + std::to_string(ratioLimit) + " bytes (" +
                   std::to_string(kMaxInflateRatio) + " times the compressed file)";
        return "inflated data exceeds the size limit of " + std::to_string(maxInflatedBytes) + " bytes";
    };
    {
        // One allocation for what the well-formed block headers declare, never
        // more than the limit nor than deflate can expand the data to (~1032
        // times); the loop below checks every block again.
        std::uint64_t declared = 0;
        for (std::size_t at = pos; data.size() - at >= 6; at += 4 + u16(at + 2)) {
            std::uint32_t packed = u16(at + 2);
            if (packed < 2 || data.substr(at + 4, 2) != "CK" || packed > data.size() - at - 4) break;
            declared += u16(at);
        }
        const std::uint64_t bound = (data.size() - pos) * 1032ull + 65536;
        out.Reserve(start + static_cast<std::size_t>(std::min<std::uint64_t>({declared, bound, limit})));
    }

    ZStream zs(ZStream::Mode::Inflate);
    if (!zs.Started()) fail(pos, "cannot start the inflater");

    while (pos < data.size()) {
        // Two u16 sizes and "CK" make 6 bytes.
        if (data.size() - pos < 6) fail(pos, "truncated block header");
        std::uint32_t inflated = u16(pos);
        std::uint32_t packed = u16(pos + 2);
        if (packed < 2 || data.substr(pos + 4, 2) != "CK") fail(pos, "block without its \"CK\" signature");
        if (packed > data.size() - pos - 4) fail(pos, "block runs past the end of the file");
        const std::size_t before = out.size();
        // Checked before Extend, so a block over the limit allocates nothing.
        if (before - start + inflated > limit) fail(pos, tooMuch());
        // With start 16 and 40000 bytes inflated, `before` is 40016 and the dictionary begins at
        // 40016 - 32768 = 7248.
        const std::size_t dictStart = before - start > kBlock ? before - kBlock : start;
        // Extend may move the buffer, so the dictionary's address is formed only after it.
        Bytef* next = reinterpret_cast<Bytef*>(out.Extend(inflated));
        if (inflateReset(zs.get()) != Z_OK) fail(pos, "cannot reset the inflater");
        if (before > start && inflateSetDictionary(zs.get(), reinterpret_cast<const Bytef*>(out.data() + dictStart),
                                                   static_cast<uInt>(before - dictStart)) != Z_OK)
            fail(pos, "cannot set the inflate dictionary");
        // `packed` counts the signature too, so the deflate data starts 6 bytes in and is packed -
        // 2 long.
        zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos + 6));
        zs->avail_in = packed - 2;
        zs->next_out = next;
        zs->avail_out = inflated;
        int rc = inflate(zs.get(), Z_FINISH);
        std::size_t got = inflated - zs->avail_out;
        if (rc != Z_STREAM_END) {
            if (rc == Z_DATA_ERROR)
                fail(pos, std::string("corrupt deflate data") + (zs->msg ? std::string(" (") + zs->msg + ")" : ""));
            if (zs->avail_out == 0)
                fail(pos, "block inflates to more than the " + std::to_string(inflated) + " bytes its header says");
        }
        if (rc != Z_STREAM_END || got != inflated)
            fail(pos,
                 "block inflates to " + std::to_string(got) + " bytes, its header says " + std::to_string(inflated));
        if (afterBlock) afterBlock(out.data() + start, out.size() - start);
        // A `packed` of 102 puts the next header 106 bytes on.
        pos += 4 + packed;
    }
    // The total counts the 16-byte header too; some writers leave it out.
    const std::size_t size = out.size() - start;
    if (total != size + kHeaderSize && total != size)
        fail(kHeaderSize,
             "inflated size " + std::to_string(size) + " does not match the size field " + std::to_string(total));
}

void DeflateMszip(std::string_view stream, std::string& out) {
    std::uint32_t total = static_cast<std::uint32_t>(stream.size() + kHeaderSize);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((total >> (8 * i)) & 0xFF);
    ZStream zs(ZStream::Mode::Deflate);
    if (!zs.Started()) throw MszipError{0, "cannot start the deflater"};
    // Room for the worst case of a full block, so that a single deflate call can finish it.
    std::vector<unsigned char> buf(deflateBound(zs.get(), kBlock) + 16);
    for (std::size_t pos = 0; pos < stream.size(); pos += kBlock) {
        std::size_t n = std::min(kBlock, stream.size() - pos);
        deflateReset(zs.get());
        // The reset forgot the previous block. Only the last block can be short, so a full kBlock
        // of input lies before `pos`.
        if (pos > 0)
            deflateSetDictionary(zs.get(), reinterpret_cast<const Bytef*>(stream.data() + pos - kBlock),
                                 static_cast<uInt>(kBlock));
        zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + pos));
        zs->avail_in = static_cast<uInt>(n);
        zs->next_out = buf.data();
        zs->avail_out = static_cast<uInt>(buf.size());
        if (deflate(zs.get(), Z_FINISH) != Z_STREAM_END) throw MszipError{0, "deflate failed"};
        std::size_t packed = buf.size() - zs->avail_out;
        // The header stores this size, "CK" included, in 16 bits.
        if (packed + 2 > 0xFFFF) throw MszipError{0, "compressed block too large"};
        for (std::uint32_t v : {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(packed + 2)}) {
            out += static_cast<char>(v & 0xFF);
            out += static_cast<char>(v >> 8);
        }
        out += "CK";
        out.append(reinterpret_cast<const char*>(buf.data()), packed);
    }
}

}  // namespace velmora::xfile::detail

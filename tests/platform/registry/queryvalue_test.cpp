// ZwQueryValueKey: record layouts, DataOffset and the buffer-size cases.
#include <gtest/gtest.h>

#include <wdm.h>

#include <cstring>
#include <vector>

#include "registry_test_util.h"

namespace {

// Checks the exact bytes ZwQueryValueKey writes for its information classes, and what it returns
// as the buffer grows. The fixture stores one value whose data follows its name directly and one
// that needs padding. Query fills a buffer with a marker byte and passes on a shorter length, so
// overruns show, and U32 then reads single fields out of the raw bytes by offset. The expected
// numbers come from the fixed header, the name bytes, the padding and the data, so changing a
// stored value changes them too.
ULONG U32(const std::vector<unsigned char> &b, size_t offset)
{
    ULONG v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

class QueryValue : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(CreateKey(kServices + u"\\query", &key_), STATUS_SUCCESS);
        KernelName name(u"Name");  // 8 bytes of name
        // The length 5 leaves out the terminator that the literal adds.
        ASSERT_EQ(ZwSetValueKey(key_, name.get(), 0, REG_BINARY, const_cast<char *>("\x01\x02\x03\x04\x05"), 5),
                  STATUS_SUCCESS);
        KernelName odd(u"Abc");  // 6 bytes: the data offset needs alignment
        // The 4 bytes are one character and its UTF-16 terminator.
        ASSERT_EQ(ZwSetValueKey(key_, odd.get(), 0, REG_SZ, const_cast<char16_t *>(u"x"), 4), STATUS_SUCCESS);
    }
    void TearDown() override { ZwClose(key_); }

    // Refills the buffer on each call, so nothing from an earlier query can satisfy a check. A
    // length of 0 is passed with a null pointer, as a caller asking only for the size would do.
    NTSTATUS Query(const std::u16string &name, KEY_VALUE_INFORMATION_CLASS cls, std::vector<unsigned char> *buffer,
                   ULONG length, ULONG *result)
    {
        // The 8 extra bytes lie beyond the length the call is told about, so b[length] exists even
        // for length 0 and must keep its 0xEE.
        buffer->assign(length + 8, 0xEE);
        KernelName n(name);
        return ZwQueryValueKey(key_, n.get(), cls, length ? buffer->data() : nullptr, length, result);
    }

    HANDLE key_ = nullptr;
};

TEST_F(QueryValue, BufferSizeDecidesBetweenTooSmallOverflowAndSuccess)
{
    struct Layout {
        KEY_VALUE_INFORMATION_CLASS cls;
        // The smallest length that gets the fixed fields written; one byte less is too small.
        ULONG fixed;
        // The full record size, which the call reports whatever length it was given.
        ULONG total;
    };
    // "Name": 8 name bytes, 5 data bytes
    const Layout layouts[] = {
        {KeyValueBasicInformation, 12, 12 + 8},
        {KeyValueFullInformation, 20, 28 + 5},  // data at 20 + 8 = 28
        {KeyValuePartialInformation, 12, 12 + 5},
        {KeyValueFullInformationAlign64, 20, 32 + 5},  // data at 28 rounded up to 8
        {KeyValuePartialInformationAlign64, 8, 8 + 5},
    };
    for (const auto &l : layouts) {
        // Both sides of each limit are tried. For the full class, with 20 and 33, lengths 0 and 19
        // are too small, 20 and 32 overflow, and 33 and 49 succeed.
        const std::pair<ULONG, NTSTATUS> sizes[] = {
            {0, STATUS_BUFFER_TOO_SMALL},       {l.fixed - 1, STATUS_BUFFER_TOO_SMALL},
            {l.fixed, STATUS_BUFFER_OVERFLOW},  {l.total - 1, STATUS_BUFFER_OVERFLOW},
            {l.total, STATUS_SUCCESS},          {l.total + 16, STATUS_SUCCESS},
        };
        for (const auto &[length, expected] : sizes) {
            std::vector<unsigned char> b;
            // A start value that matches no total shows up if the call leaves the result
            // unwritten.
            ULONG result = 0xFFFF;
            EXPECT_EQ(Query(u"Name", l.cls, &b, length, &result), expected) << "class " << l.cls << " length " << length;
            EXPECT_EQ(result, l.total) << "class " << l.cls << " length " << length;  // always the full size
            EXPECT_EQ(b[length], 0xEE) << "wrote past Length " << length << " class " << l.cls;
            // With length 0 the first byte is already the guard byte checked above.
            if (expected == STATUS_BUFFER_TOO_SMALL && length > 0) {
                EXPECT_EQ(b[0], 0xEE) << "wrote into a too-small buffer";
            }
        }
    }
}

TEST_F(QueryValue, RecordsHoldTheDocumentedFields)
{
    std::vector<unsigned char> b;
    ULONG result = 0;

    ASSERT_EQ(Query(u"name", KeyValueBasicInformation, &b, 64, &result), STATUS_SUCCESS);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex)), 0u);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_BASIC_INFORMATION, Type)), static_cast<ULONG>(REG_BINARY));
    // Name lengths are in bytes without a terminator: 4 characters give 8.
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength)), 8u);
    EXPECT_EQ(std::memcmp(b.data() + 12, u"Name", 8), 0);  // the stored name, not the queried spelling

    ASSERT_EQ(Query(u"Name", KeyValueFullInformation, &b, 64, &result), STATUS_SUCCESS);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_FULL_INFORMATION, Type)), static_cast<ULONG>(REG_BINARY));
    // The 20 header bytes and 8 name bytes end at 28, already a multiple of 4, so no padding is
    // added.
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), 28u);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)), 5u);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength)), 8u);
    EXPECT_EQ(std::memcmp(b.data() + 20, u"Name", 8), 0);
    EXPECT_EQ(std::memcmp(b.data() + 28, "\x01\x02\x03\x04\x05", 5), 0);

    ASSERT_EQ(Query(u"Abc", KeyValueFullInformation, &b, 64, &result), STATUS_SUCCESS);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), 28u);  // 20 + 6 rounded up to 4
    // The data starts at 28 and is 4 bytes long.
    EXPECT_EQ(result, 32u);
    EXPECT_EQ(std::memcmp(b.data() + 28, u"x", 4), 0);

    ASSERT_EQ(Query(u"Name", KeyValuePartialInformation, &b, 64, &result), STATUS_SUCCESS);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)), static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 5u);
    EXPECT_EQ(std::memcmp(b.data() + 12, "\x01\x02\x03\x04\x05", 5), 0);
}

TEST_F(QueryValue, OverflowFillsTheFixedPartSoTheCallerCanSizeItsBuffer)
{
    // The driver's pattern: a 24-byte buffer first, then one of the reported size.
    std::vector<unsigned char> b;
    ULONG result = 0;
    // 24 bytes cover the 20-byte fixed part but not the 33-byte record, so the lengths and the
    // offset are valid although the data at 28 lies outside the buffer.
    ASSERT_EQ(Query(u"Name", KeyValueFullInformation, &b, 24, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 33u);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)), 5u);
    EXPECT_EQ(U32(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), 28u);
    // The old result is copied into the length argument before the call overwrites it through the
    // pointer.
    ASSERT_EQ(Query(u"Name", KeyValueFullInformation, &b, result, &result), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(b.data() + 28, "\x01\x02\x03\x04\x05", 5), 0);
}

TEST_F(QueryValue, AbsentValueAndBadClass)
{
    std::vector<unsigned char> b;
    // Starting from 99 shows that a missing value sets the size to 0 and does not just leave it
    // alone.
    ULONG result = 99;
    EXPECT_EQ(Query(u"Missing", KeyValuePartialInformation, &b, 64, &result), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(result, 0u);
    // The value exists, so only the class number can cause this refusal.
    EXPECT_EQ(Query(u"Name", static_cast<KEY_VALUE_INFORMATION_CLASS>(9), &b, 64, &result), STATUS_INVALID_PARAMETER);
}

}  // namespace

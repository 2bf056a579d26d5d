// UTF-8/UTF-16 conversions with invalid input, BSTR layout and VARIANT
// ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/oleauto.h"
#include "win32/winnls.h"

namespace {

// Uses two passes. The first call, with no buffer, returns the number of UTF-16 units needed, and
// the second must write exactly that many. Because the length is passed explicitly rather than as
// -1, no terminator is counted, so embedded zeros survive. "<fail>" differs from every expected
// text in the cases, so a failed conversion can never pass a comparison.
std::u16string ToWide(const std::string& in, DWORD flags, int* error = nullptr) {
  int n = MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  // The error is read straight after the sizing call, before any other call can change
  // GetLastError. It is reset to 0 on success, so a value left from an earlier case cannot leak
  // through.
  if (error) *error = n == 0 ? static_cast<int>(GetLastError()) : 0;
  if (n == 0) return u"<fail>";
  std::u16string out(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, in.data(), static_cast<int>(in.size()),
                                out.data(), n),
            n);
  return out;
}

std::string ToUtf8(const std::u16string& in, DWORD flags) {
  int n = WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n == 0) return "<fail>";
  std::string out(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, flags, in.data(), static_cast<int>(in.size()),
                                out.data(), n, nullptr, nullptr),
            n);
  return out;
}

// The expected strings show how invalid input is replaced. A truncated prefix such as E2 82
// becomes one U+FFFD. An overlong form, an encoded surrogate or a value past U+10FFFF gives one
// U+FFFD per byte: C0 AF gives two, and F4 90 80 80 gives four. The valid four-byte sequence for
// U+1F4DD becomes a surrogate pair, two units.
TEST(Utf8ToUtf16, ValidAndInvalidSequences) {
  struct Case {
    const char* what;
    std::string in;
    std::u16string replaced;  // without MB_ERR_INVALID_CHARS
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "notes.txt", u"notes.txt", true},
      {"two, three and four bytes", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x9D",
       u"\u00E9t\u00E9 \u20AC \U0001F4DD", true},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"stray continuation byte", "a\x80z", u"a\uFFFDz", false},
      {"truncated sequence at the end", "ab\xE2\x82", u"ab\uFFFD", false},
      {"truncated sequence before ascii", "\xE2\x82z", u"\uFFFDz", false},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"byte FF", "\xFF", u"\uFFFD", false},
  };
  // Each case is converted twice. The lenient pass must always give the replaced text. The strict
  // pass must give the same text for valid input and must fail for invalid input.
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure inside the loop with the case name.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ToWide(c.in, 0), c.replaced);
    int error = 0;
    std::u16string strict = ToWide(c.in, MB_ERR_INVALID_CHARS, &error);
    if (c.valid) {
      EXPECT_EQ(strict, c.replaced);
    } else {
      // Only the error code is checked here, because ToWide returned "<fail>" for the strict call.
      EXPECT_EQ(error, static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
}

TEST(Utf16ToUtf8, PairsLoneSurrogatesAndRoundTrips) {
  EXPECT_EQ(ToUtf8(u"caf\u00E9 \U0001F4DD", 0), "caf\xC3\xA9 \xF0\x9F\x93\x9D");
  // A high surrogate with no low surrogate after it, and below it a low surrogate with nothing
  // before it, each become EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD800') + u"x", 0), "\xEF\xBF\xBDx");
  EXPECT_EQ(ToUtf8(u"x" + std::u16string(1, u'\xDC00'), 0), "x\xEF\xBF\xBD");
  EXPECT_EQ(ToUtf8(std::u16string(1, u'\xDC00'), WC_ERR_INVALID_CHARS), "<fail>");
  // GetLastError is still the converter's code, because ToUtf8 returns right after the failed
  // sizing call.
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  std::string name = "R\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt";
  // Both passes are strict, so matching bytes prove that neither direction replaced anything.
  EXPECT_EQ(ToUtf8(ToWide(name, MB_ERR_INVALID_CHARS), WC_ERR_INVALID_CHARS), name);
}

TEST(TextConversion, SizesTerminatorsAndBadArguments) {
  // -1 converts and counts the terminator.
  WCHAR wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3\xA9t", -1, wide, 8), 3);
  EXPECT_EQ(std::u16string(wide), u"\u00E9t");
  char narrow[8];
  // C3 A9, 't' and the terminator make 4 bytes.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9t", -1, narrow, 8, nullptr, nullptr), 4);
  EXPECT_STREQ(narrow, "\xC3\xA9t");
  // Too small: nothing half-written past the end, the platform's error.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Filling the buffer with 'x' makes any byte written by the failing call visible.
  memset(narrow, 'x', sizeof narrow);
  // "a" plus the euro sign needs 1 + 3 = 4 bytes, but only 3 are offered.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a\u20AC", 2, narrow, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(narrow[1], 'x');  // the three-byte sequence did not fit and was not begun
  // Bad arguments.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A null source with a nonzero length is invalid.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A zero length counts as an invalid parameter, not as an empty result. So ToWide("") takes its
  // "<fail>" path.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A flag bit the converter does not accept gives ERROR_INVALID_FLAGS rather than
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  BOOL used = FALSE;
  // Passing a used-default-char flag is invalid for CP_UTF8, even though the text is plain ASCII.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// SysAllocString counts up to the terminator: "notes" is 5 units, or 10 bytes.
TEST(Bstr, LengthPrefixAndEmbeddedZeros) {
  BSTR text = SysAllocString(u"notes");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 5u);
  EXPECT_EQ(SysStringByteLen(text), 10u);
  uint32_t prefix;
  // The four bytes just before the returned pointer hold the length in bytes (10), not in
  // characters (5).
  memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(text[5], u'\0');
  SysFreeString(text);

  // An explicit length copies past the embedded zero, so SysStringLen reports 3 where a
  // zero-terminated scan would stop at 1.
  BSTR with_zero = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(with_zero), 3u);
  EXPECT_EQ(std::u16string(with_zero, 3), std::u16string(u"a\0b", 3));
  // A null source with a length gives zero-filled space of that many units.
  BSTR zeros = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  EXPECT_EQ(zeros[0], u'\0');
  // The new string goes back through &zeros. Its length comes from the new text, 11 units, not
  // from the old 4.
  EXPECT_EQ(SysReAllocString(&zeros, u"longer text"), TRUE);
  EXPECT_EQ(SysStringLen(zeros), 11u);
  SysFreeString(zeros);
  SysFreeString(with_zero);

  // Null is accepted by all three calls: allocation gives null, length gives 0, and freeing does
  // nothing visible.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

// An object that counts its references, to see VARIANT hold and release one.
struct Counted final : IUnknown {
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(Variant, ClearAndCopyOwnWhatTheyHold) {
  VARIANT a;
  VariantInit(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"tip");
  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.vt, VT_BSTR);
  EXPECT_NE(b.bstrVal, a.bstrVal);  // a copy, freed on its own
  EXPECT_EQ(std::u16string(b.bstrVal), u"tip");
  // Clearing a frees a's BSTR and resets its type. b still reads "tip", so VariantCopy gave it a
  // separate string.
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(std::u16string(b.bstrVal), u"tip");

  Counted object;
  VARIANT c;
  VariantInit(&c);
  c.vt = VT_UNKNOWN;
  c.punkVal = &object;
  // This AddRef is the reference that c's punkVal now holds: 1 → 2.
  object.AddRef();
  ASSERT_EQ(VariantCopy(&b, &c), S_OK);  // clears b's BSTR first
  // The copy added one reference for b: 2 → 3.
  EXPECT_EQ(object.refs, 3u);
  VariantClear(&b);
  VariantClear(&c);
  // Each VariantClear released one reference, 3 → 1, leaving only the test's own.
  EXPECT_EQ(object.refs, 1u);

  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = -7;
  ASSERT_EQ(VariantCopy(&b, &number), S_OK);
  EXPECT_EQ(b.lVal, -7);

  VARIANT odd;
  VariantInit(&odd);
  odd.vt = VT_BYREF | VT_I4;
  // This VT_BYREF | VT_I4 variant, whose reference pointer was never set, is refused with
  // DISP_E_BADVARTYPE by both clear and copy.
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopy(&b, &odd), DISP_E_BADVARTYPE);
  // A null VARIANT pointer gives E_INVALIDARG rather than DISP_E_BADVARTYPE.
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

}  // namespace

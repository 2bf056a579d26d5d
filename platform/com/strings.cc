// UTF-8/UTF-16 conversions, BSTR and VARIANT (contracts in win32/winnls.h
// and win32/oleauto.h).
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/oleauto.h"
#include "win32/winnls.h"

namespace {

// U+FFFD, written for each invalid sequence unless the caller asked for an error instead.
constexpr char32_t kReplacement = 0xFFFD;

// The ANSI, OEM and thread code pages are all treated as UTF-8. Any other code page is refused.
bool IsUtf8CodePage(UINT code_page) {
  return code_page == CP_UTF8 || code_page == CP_ACP || code_page == CP_OEMCP ||
         code_page == CP_THREAD_ACP;
}

// Decodes one code point at in[i] (of n bytes) and advances i. Returns the
// code point, or -1 for an invalid maximal subsequence, which i then skips
// (at least one byte).
long DecodeUtf8(const unsigned char* in, size_t n, size_t& i) {
  unsigned char b = in[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the valid range of the second byte
  // Continuation bytes 80 to BF, and C0, C1 and F5 to FF, cannot lead a valid sequence. They reach
  // the last branch and are skipped one byte at a time.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++i;
    return -1;
  }
  // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    // Running out of input counts as an invalid byte.
    unsigned char c = j < n ? in[j] : 0;
    unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (j >= n || c < min || c > max) {
      // Example: E2 82 41 skips E2 82 as one invalid subsequence, and decoding resumes at 41.
      i = j;  // the valid prefix is one invalid subsequence
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i = j;
  return static_cast<long>(cp);
}

// Writes `count` units through `put`, counting them; false when out_size
// was given and is exceeded.
struct Sink {
  // Units produced so far, counted even when nothing is written.
  int written = 0;
  // out_size. Zero means count only, which is how callers size a buffer.
  int size;
  bool overflow = false;
  template <typename Unit, typename T>
  void Put(Unit* out, T unit) {
    if (size > 0) {
      if (written >= size) {
        // Overflow stops the conversion. Callers then answer 0 with ERROR_INSUFFICIENT_BUFFER.
        overflow = true;
        return;
      }
      out[written] = static_cast<Unit>(unit);
    }
    ++written;
  }
};

BSTR AllocBstrBytes(const void* data, size_t bytes) {
  // Bounds the byte count, so the 32-bit length and the additions below cannot overflow.
  if (bytes > 0x7FFFFFF0u) return nullptr;
  // Layout: a 4-byte byte length, the text, then sizeof(OLECHAR) + 1 zero bytes. The returned
  // pointer is the text, so 3 characters need 6 text bytes and 13 in all.
  auto* block = static_cast<unsigned char*>(malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR) + 1));
  if (block == nullptr) return nullptr;
  uint32_t length = static_cast<uint32_t>(bytes);
  memcpy(block, &length, sizeof length);
  unsigned char* text = block + sizeof length;
  // A null source gives a zero-filled string of the requested length.
  if (data != nullptr) {
    memcpy(text, data, bytes);
  } else {
    memset(text, 0, bytes);
  }
  memset(text + bytes, 0, sizeof(OLECHAR) + 1);  // terminator, also for an odd count
  return reinterpret_cast<BSTR>(text);
}

// Only these plain types are accepted by VariantClear and VariantCopy. Any type with a flag bit
// set, such as by-reference or array, is refused.
bool KnownType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR in, int in_size, LPWSTR out,
                        int out_size) {
  // in_size 0 is an error and -1 means NUL-terminated. out_size 0 asks only for the length.
  if (!IsUtf8CodePage(code_page) || in == nullptr || in_size == 0 || in_size < -1 ||
      out_size < 0 || (out == nullptr && out_size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminator is converted and counted too.
  size_t n = in_size == -1 ? strlen(in) + 1 : static_cast<size_t>(in_size);
  auto* bytes = reinterpret_cast<const unsigned char*>(in);
  Sink sink{0, out_size};
  // Decoding stops at the first overflow.
  for (size_t i = 0; i < n && !sink.overflow;) {
    long cp = DecodeUtf8(bytes, n, i);
    if (cp < 0) {
      if (flags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    // Above U+FFFF a surrogate pair is written, so U+1F600 becomes D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      sink.Put(out, 0xD800 + (cp >> 10));
      sink.Put(out, 0xDC00 + (cp & 0x3FF));
    } else {
      sink.Put(out, cp);
    }
  }
  if (sink.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Units written, or units needed when out_size was 0.
  return sink.written;
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR in, int in_size, LPSTR out,
                        int out_size, LPCSTR default_char, LPBOOL used_default) {
  // Default characters are not supported, so passing either pointer is refused.
  if (!IsUtf8CodePage(code_page) || in == nullptr || in_size == 0 || in_size < -1 ||
      out_size < 0 || (out == nullptr && out_size > 0) || default_char != nullptr ||
      used_default != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t n = 0;
  if (in_size == -1) {
    while (in[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(in_size);
  }
  Sink sink{0, out_size};
  for (size_t i = 0; i < n && !sink.overflow; ++i) {
    char32_t cp = in[i];
    // A high surrogate takes the next unit only when it is a low one. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = kReplacement;
    }
    // A sequence is written whole or not at all.
    int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // Checked before any byte is written, so a sequence that does not fit is never split. The
    // count-only mode skips the check.
    if (out_size > 0 && sink.written + length > out_size) {
      sink.overflow = true;
      break;
    }
    if (length == 1) {
      sink.Put(out, cp);
    } else {
      // Lead markers indexed by sequence length. Index 1 is unused, since ASCII takes the other
      // branch.
      static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
      // Example: 0x1F600 gives F0 9F 98 80. The lead carries the top bits and each continuation
      // the next six.
      sink.Put(out, kLead[length] | (cp >> (6 * (length - 1))));
      for (int k = length - 2; k >= 0; --k) sink.Put(out, 0x80 | ((cp >> (6 * k)) & 0x3F));
    }
  }
  if (sink.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return sink.written;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  size_t length = 0;
  while (text[length] != 0) ++length;
  // The length excludes the terminator, which AllocBstrBytes appends.
  return AllocBstrBytes(text, length * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // The same byte bound as AllocBstrBytes, checked on the character count before multiplying.
  if (length > 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  return AllocBstrBytes(text, size_t{length} * sizeof(OLECHAR));
}

// Takes a raw byte count, possibly odd. The extra zero byte keeps the text terminated either way.
BSTR SysAllocStringByteLen(LPCSTR data, UINT bytes) { return AllocBstrBytes(data, bytes); }

INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (bstr == nullptr) return FALSE;
  BSTR copy = SysAllocString(text);
  // A null text is a valid request for a null string. Only an allocation failure leaves *bstr
  // unchanged.
  if (copy == nullptr && text != nullptr) return FALSE;
  // The old string is freed only after the copy exists, so `text` may point into *bstr.
  SysFreeString(*bstr);
  *bstr = copy;
  return TRUE;
}

void SysFreeString(BSTR bstr) {
  // Steps back over the length prefix to the start of the malloc block.
  if (bstr != nullptr) free(reinterpret_cast<unsigned char*>(bstr) - sizeof(uint32_t));
}

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  uint32_t length;
  // memcpy reads the prefix without assuming its alignment.
  memcpy(&length, reinterpret_cast<unsigned char*>(bstr) - sizeof length, sizeof length);
  return length;
}

// An odd byte length rounds down.
UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

void VariantInit(VARIANTARG* variant) {
  if (variant == nullptr) return;
  // Zeroes the whole variant, so an initialized one holds no stale pointer.
  memset(variant, 0, sizeof *variant);
  variant->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* variant) {
  if (variant == nullptr) return E_INVALIDARG;
  // An unknown type leaves the variant untouched.
  if (!KnownType(variant->vt)) return DISP_E_BADVARTYPE;
  if (variant->vt == VT_BSTR) {
    SysFreeString(variant->bstrVal);
  } else if ((variant->vt == VT_UNKNOWN || variant->vt == VT_DISPATCH) &&
             variant->punkVal != nullptr) {
    variant->punkVal->Release();
  }
  // Resets to VT_EMPTY after releasing what the variant owned.
  VariantInit(variant);
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source) {
  if (dest == nullptr || source == nullptr) return E_INVALIDARG;
  if (!KnownType(source->vt)) return DISP_E_BADVARTYPE;
  // Copying onto itself returns early, before the clear below would free the source's contents.
  if (dest == source) return S_OK;
  // The destination is cleared first, releasing what it held. If that fails, nothing is copied.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  // A plain copy of every field. The two owning kinds then get their own string or reference.
  VARIANT copy = *source;
  if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
    // Copied by byte length, so embedded zeros and odd byte counts come through exactly.
    copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source->bstrVal),
                                         SysStringByteLen(source->bstrVal));
    // On this failure dest has already been cleared to VT_EMPTY.
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) &&
             source->punkVal != nullptr) {
    source->punkVal->AddRef();
  }
  *dest = copy;
  return S_OK;
}

}  // extern "C"

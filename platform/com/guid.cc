// Class ids in their string form (contracts in win32/objbase.h, nvplat/com.h).
#include <cstdio>
#include <optional>
#include <string>

#include "com_internal.h"
#include "nvplat/com.h"

namespace {

// Value of one hex digit in either case, or -1 for anything else.
int HexDigit(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "{8-4-4-4-12}" exactly: 38 characters, then the end of the text.
template <typename Char>
std::optional<GUID> ParseGuid(const Char* text, size_t length) {
  // '_' marks a hex digit. Every other character must match exactly, which fixes the braces and
  // the four dashes.
  static constexpr char kShape[] = "{________-____-____-____-____________}";
  // The length must be exactly 38, so trailing characters fail here.
  if (length != sizeof kShape - 1) return std::nullopt;
  uint8_t bytes[16];
  int nibble = 0;
  for (size_t i = 0; i < length; ++i) {
    if (kShape[i] != '_') {
      if (static_cast<char16_t>(text[i]) != static_cast<char16_t>(kShape[i])) return std::nullopt;
      continue;
    }
    int digit = HexDigit(static_cast<char16_t>(text[i]));
    if (digit < 0) return std::nullopt;
    // Digits pair up high nibble first, so 32 digits fill 16 bytes in text order.
    if (nibble % 2 == 0) {
      bytes[nibble / 2] = static_cast<uint8_t>(digit << 4);
    } else {
      bytes[nibble / 2] |= static_cast<uint8_t>(digit);
    }
    ++nibble;
  }
  GUID guid;
  // The first three fields are read big-endian from the text, and Data4 byte by byte. E.g.
  // "{8D41B7E2-3A6C-..." gives Data1 0x8D41B7E2 and Data2 0x3A6C.
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
               bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

}  // namespace

namespace nvplat {

std::string GuidToString(REFGUID g) {
  char text[kGuidStringLength];
  // Always 38 uppercase characters, with the terminator filling the buffer's last place.
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return text;
}

std::optional<GUID> GuidFromString(const std::string& text) {
  return ParseGuid(text.data(), text.size());
}

std::string HresultText(HRESULT hr) {
  char text[16];
  // The HRESULT's bits as eight uppercase hex digits.
  snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace nvplat

extern "C" {

int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
  // The buffer must hold the terminator too, and the copy includes it.
  if (text == nullptr || size < kGuidStringLength) return 0;
  std::string narrow = nvplat::GuidToString(guid);
  for (int i = 0; i < kGuidStringLength; ++i) text[i] = static_cast<OLECHAR>(narrow.c_str()[i]);
  return kGuidStringLength;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(kGuidStringLength * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, kGuidStringLength);
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  size_t length = 0;
  while (text[length] != 0 && length <= kGuidStringLength) ++length;
  std::optional<GUID> guid = ParseGuid(text, length);
  *clsid = guid.value_or(GUID_NULL);
  return guid ? S_OK : CO_E_CLASSSTRING;
}

// Interface ids share the class id format and rules.
HRESULT IIDFromString(LPCOLESTR text, LPIID iid) { return CLSIDFromString(text, iid); }

}  // extern "C"

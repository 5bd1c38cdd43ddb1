// Basic types of the editor's component framework: result codes and 16-byte identifiers.
//
// Every operation across the plug-in boundary answers an ACFRESULT, one signed 32-bit type on
// both sides; negative is failure. Code that throws a result (an empty ACFPtr does) throws an
// ACFRESULT, so `catch (ACFRESULT result)` always sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

using ACFRESULT = int32_t;

inline constexpr ACFRESULT ACF_OK = 0;
inline constexpr ACFRESULT ACF_E_NOTIMPL = static_cast<ACFRESULT>(0x80000001);
inline constexpr ACFRESULT ACF_E_OUTOFMEMORY = static_cast<ACFRESULT>(0x80000002);
inline constexpr ACFRESULT ACF_E_INVALIDARG = static_cast<ACFRESULT>(0x80000003);
inline constexpr ACFRESULT ACF_E_NOINTERFACE = static_cast<ACFRESULT>(0x80000004);
inline constexpr ACFRESULT ACF_E_POINTER = static_cast<ACFRESULT>(0x80000005);
inline constexpr ACFRESULT ACF_E_FAIL = static_cast<ACFRESULT>(0x80000008);
inline constexpr ACFRESULT ACF_E_UNEXPECTED = static_cast<ACFRESULT>(0x8000FFFF);
inline constexpr ACFRESULT ACF_CLASS_E_CLASSNOTAVAILABLE = static_cast<ACFRESULT>(0x80040111);
// What Plugin_LogErr answers while no error log is kept (before the editor hands one over, or after
// it was let go). A failure like any other: callers pass it on unchanged.
inline constexpr ACFRESULT ACF_E_NOERRORLOG = static_cast<ACFRESULT>(0x8A030046);

constexpr bool ACFSUCCEEDED(ACFRESULT result) { return result >= 0; }
constexpr bool ACFFAILED(ACFRESULT result) { return result < 0; }

// A 16-byte identifier of an interface (IID_…), a component (ACFCompID_…) or anything else the
// framework names. Written in the usual 8-4-4-4-12 hexadecimal form.
struct acfUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const acfUID&, const acfUID&) = default;
};
static_assert(sizeof(acfUID) == 16);

namespace ACFDetail {

consteval uint32_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  throw "acfUID text: not a hexadecimal digit";  // not a constant expression: a compile error
}

consteval uint32_t HexValue(std::string_view text, std::size_t first, std::size_t count) {
  uint32_t value = 0;
  for (std::size_t i = first; i < first + count; ++i) value = value * 16 + HexDigit(text[i]);
  return value;
}

}  // namespace ACFDetail

// The identifier written as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx". Evaluated while compiling: a
// malformed text does not compile.
consteval acfUID MakeAcfUID(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    throw "acfUID text: not in the 8-4-4-4-12 form";
  }
  acfUID uid{};
  uid.Data1 = ACFDetail::HexValue(text, 0, 8);
  uid.Data2 = static_cast<uint16_t>(ACFDetail::HexValue(text, 9, 4));
  uid.Data3 = static_cast<uint16_t>(ACFDetail::HexValue(text, 14, 4));
  uid.Data4[0] = static_cast<uint8_t>(ACFDetail::HexValue(text, 19, 2));
  uid.Data4[1] = static_cast<uint8_t>(ACFDetail::HexValue(text, 21, 2));
  for (std::size_t i = 0; i < 6; ++i) {
    uid.Data4[2 + i] = static_cast<uint8_t>(ACFDetail::HexValue(text, 24 + 2 * i, 2));
  }
  return uid;
}

/// Windows' edges of our UTF-8 text: conversion to and from the UTF-16 that the system's wide calls
/// take and give (the system's error texts go through it: system_error.h). For the *_win32.cpp
/// files of every program, so that no code-page text reaches an output.
#pragma once

#include <string>
#include <string_view>

namespace udprtt::win32 {

/// UTF-8 to UTF-16; bytes that are no UTF-8 become U+FFFD.
std::wstring utf16(std::string_view text);

/// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::wstring_view text);

}  // namespace udprtt::win32

// libcurl, loaded when it is first needed rather than when the program starts. With the libraries it
// pulls in (TLS, Kerberos, LDAP, SSH, ...) it is most of what a fresh process maps and relocates, and
// a process that never makes a request need not pay for it. This module defines the libcurl entry
// points the HTTP client calls and forwards each to the library opened on first use.
#pragma once
#include <optional>
#include <string>

namespace oxv::curl_library {

// Opens libcurl and runs its global set-up, once per process; later calls wait for the first to end.
// True when the library is usable; otherwise every request fails as "http client unavailable" and
// load_error() says why.
bool load();

// Why libcurl could not be loaded; nullopt while it loads or once it has.
std::optional<std::string> load_error();

}  // namespace oxv::curl_library

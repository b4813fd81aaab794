// What a prepared office profile (render.h, prepared_office_profile) holds, as the program recorded it
// when it made the profile, and the check of a profile against that record. The profile lies in a folder
// any process of the user may write, and LibreOffice runs the macros and settings it finds in it, so a
// profile is the program's only while it holds exactly what was recorded: its marker file keeps a list of
// every entry (path, kind, size and the SHA-256 of each file) and the seal of that list
// (common/program_seal.h). A list without a seal that verifies (another process's key, an older marker, a
// forged one) makes the profile someone else's, as does any entry added, removed or changed, a link, a
// FIFO or a device. Everything is read through descriptors below the profile's folder, no link followed.
// office_load.cpp records and checks; run_office gets its copy of the profile for each start from the
// check itself, so that LibreOffice runs on the bytes that were hashed.
#pragma once
#include <string>
#include <string_view>

#include "common/beneath.h"
#include "common/result.h"

namespace deck_render {

// The marker's name at the top of a prepared profile; it is not an entry of its own list.
inline constexpr std::string_view kProfileMarker = "prepared";

// The marker's text for `profile`, which its folder names `name` (the seal covers the name too, so a
// profile sealed for one converter and locale does not pass under another's name). Error when the
// profile holds what it may not (a link, FIFO, socket or device, a name that is not one line) or more
// than a profile ever does.
oxv::Result<std::string> seal_office_profile(const oxv::fs::BeneathDir& profile, std::string_view name);

enum class ProfileCheck {
  Sealed,      // it holds what its marker lists, under the program's seal
  Foreign,     // it does not: someone else's, never to be run
  Unreadable,  // it could not be read through (no descriptors left, an I/O error, a copy that failed)
};

// Checks `profile` (named `name`) against its marker. With `into` (an empty folder of the caller's own)
// every entry is copied there as it is read, folders 0700 and files 0600, the marker left out: the copy
// holds the checked bytes when the answer is Sealed, and is the caller's to remove otherwise.
ProfileCheck check_office_profile(const oxv::fs::BeneathDir& profile, std::string_view name,
                                  const oxv::fs::BeneathDir* into = nullptr);

}  // namespace deck_render

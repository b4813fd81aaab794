// Files that reach a session's chat input other than by path: content the front end holds only as bytes
// (a pasted image, a file dropped from a browser), saved under the session's reference folder in a
// folder named by its SHA-256 so equal content is stored once, then attached as a reference; and the
// files copied to the desktop clipboard, returned as paths for the front end to attach.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "office_store/reference.h"

namespace office_store {

inline constexpr std::size_t kAttachmentNameMaxBytes = 240;
inline constexpr std::size_t kAttachmentBase64MaxChars = 44739244;
inline constexpr std::size_t kAttachmentMaxBytes = 33554432;

// Whether a name may become an attachment's file name on any desktop platform.
bool is_valid_attachment_name(std::string_view name);

// Saves the decoded content as reference/<session>/files/<sha256>/<name> and attaches it. The file is
// written to an exclusive temporary file (0600, synced) in that folder and published by hard link, so a
// file of that name is never replaced: equal bytes reuse it, other bytes fail with
// "已有附件内容冲突，未覆盖".
oxv::Result<std::vector<ReferenceEntry>> conversation_file_import(std::string_view session_id, std::string_view name,
                                                                  std::string_view content_base64);

}  // namespace office_store

namespace conversation_input {

inline constexpr std::size_t kClipboardMaxItems = 64;

// The path of a "file:" URI, percent-decoded (invalid UTF-8 replaced); empty for any other URI.
std::string file_uri_path(std::string_view uri);

// The file paths on the clipboard; "一次最多粘贴 64 个文件" when it holds more than 64 URIs of any kind.
oxv::Result<std::vector<std::string>> clipboard_files();

}  // namespace conversation_input

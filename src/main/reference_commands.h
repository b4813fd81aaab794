// The IPC commands of a session's reference material and of the template library: list, attach,
// delete and promote references, import pasted attachments, read the clipboard's files, and list,
// import, use, promote and delete library templates. The start-up routine adds them to the dispatcher;
// each decodes its arguments, calls one store operation and answers its result or error text.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

void add_reference_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app

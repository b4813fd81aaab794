// Lines of the approval cards that several tests compare whole, written out as the user reads them: what
// a card says of the files a script still reads unpinned, and where an MCP server writes.
#pragma once

namespace oxv::testing {

// A process task's card: its child runs in the run's command scope.
inline constexpr const char* kScopeUnpinnedFilesLine =
    "未固定：脚本读取、引入（source）或启动的其他文件不在批准范围内，运行时按当时内容使用（仍受命令隔离限制）";
// An MCP server's card: what limits those files is its write line.
inline constexpr const char* kServerUnpinnedFilesLine =
    "未固定：脚本读取、引入（source）或启动的其他文件不在批准范围内，运行时按当时内容使用（它们所受的限制见上方“写入范围”）";
// The write line of a server whose entry lists no folders, in the instance's command namespace.
inline constexpr const char* kServerWritesAnywhereLine =
    "写入范围：当前用户可写的任何位置，工作区之外也可以（主目录、/tmp 及其他文件夹）；只有本程序的私有数据对它隐藏，"
    "系统和程序文件夹对它只读。要只让它写入指定的文件夹，请在该服务配置的 limits.writable_dirs 中列出这些文件夹";

}  // namespace oxv::testing

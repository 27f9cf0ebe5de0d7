// Lexical handling of path texts, and resolution of symbolic links.
//
// Paths are texts in the local byte encoding; "/" is the only separator. A
// path is absolute when it begins with "/". A clean path has no empty or "."
// components, no ".." after a normal component and no trailing "/" (except
// the root); the empty path cleans to ".". The input texts are never changed.
#pragma once

#include "kqcore/base/plat/DString.h"
#include "kqcore/base/plat/String.h"

namespace plat {

bool isAbsolutePath(const char* path);
// False only for "/" followed by nothing.
bool pathIsNotRoot(const char* path);
// Pointer past the leading "/" characters of `path`.
const char* pathSkipSlashes(const char* path);

// Steps `p` past the next component of a path and appends "/" and that
// component to `prefix`; false when none is left. Walking an absolute path
// with it visits "/a", "/a/b", ... in turn.
bool pathNextPrefix(const char*& p, DString& prefix);

// 'x//y/./z/' -> 'x/y/z'; 'a/b/../../..' -> '..'; '/../x' -> '/x'; '' -> '.'.
String pathClean(const char* path);
// Parent directory of the clean path: 'a/b' -> 'a', 'a' -> '.', '/a' -> '/',
// '/' -> '/', '.' -> '..', '..' -> '../..'.
String pathDirName(const char* path);
// Last component of the clean path ('/' stays '/'; a final '..' gives '.').
// A suffix (ASCII case-insensitive) is cut when the component is longer.
String pathBaseName(const char* path, const char* suffix = nullptr);
// out = 'dir/name' without a doubled "/"; an empty dir gives '/name'. With
// keepAbsolute an absolute name is returned unchanged.
void pathJoin(DString& out, const char* dir, const char* name, bool keepAbsolute = false);

// The clean absolute path with every symbolic link resolved; every component
// must exist. Throws SystemExceptionFmt "realpath(%s)" (the path as given)
// with errno 2 for a missing component, 20 for a non-directory in the middle,
// 40 after 20 link replacements, or the errno of lstat / readlink.
void makeAbsolutePath(String& out, const char* path);

}  // namespace plat

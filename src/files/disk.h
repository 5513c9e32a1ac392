#pragma once
// The few file-system calls the transfers need, behind one seam so the
// platform picks how a received file is created and written.
#include <cstddef>
#include <span>
#include <string>

#include "task/error.h"

namespace yarvo::disk {

// Creates a new file for writing. Never follows a link already at the path
// and never opens an existing file: a name the peer chose must not be able
// to write anywhere but a fresh file in our folder.
Result<int> createNew(const std::string& path);
// True when the error from createNew means something was already there.
bool isExists(const Error& e);

// Writes all of data unless the disk refuses; value = bytes actually written.
Result<std::size_t> writeAll(int f, std::span<const std::uint8_t> data);
// Close can be where a deferred write error finally shows up.
Error close(int f);
void remove(const std::string& path);

enum class Probe { absent, present, unknown };
// Whether something (a file, a folder, a link, even a dangling one) is at path.
Probe probe(const std::string& path);

// Creates the folder and its parents (0755), ignoring errors.
void makeDirs(const std::string& path);

// The path separator used to join a folder and a name.
extern const char kSep;

}  // namespace yarvo::disk

#pragma once
/// The page's files (src/web/page), built into the binary so that the
/// server needs no install folder to serve them.

#include <cstddef>
#include <string_view>

namespace web {

struct Embedded_file {
    const char* name;
    const char* data;
    std::size_t size;
};

/// Generated at build time by cmake/embed_files.cmake.
extern const Embedded_file embedded_files[];
extern const std::size_t embedded_file_count;

/// The embedded file of that name, or null.
const Embedded_file* find_embedded_file(std::string_view name);

}  // namespace web

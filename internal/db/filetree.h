// A read-only tree of files carried inside the program (the schema's
// migration set, built into the binary at compile time).
//
// Paths use "/" between levels; directories exist only as the leading parts
// of file paths. Thread-safety: immutable after construction.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc::db {

class FileTree {
 public:
  struct File {
    std::string path;     // "001_schema.sql", "sub/readme.txt"
    std::string content;  // the bytes, unchanged
  };
  struct Entry {
    std::string name;  // one path component
    bool is_dir = false;
  };

  FileTree() = default;
  explicit FileTree(std::vector<File> files);
  FileTree(std::initializer_list<File> files) : FileTree(std::vector<File>(files)) {}

  // The entries directly below `dir` ("" or "." for the top level), sorted
  // by name, each name once. A directory that holds nothing fails.
  StatusOr<std::vector<Entry>> ReadDir(std::string_view dir) const;

  // The content of the file at `path`; "open <path>: file does not exist"
  // when there is none.
  StatusOr<std::string_view> ReadFile(std::string_view path) const;

  const std::vector<File>& files() const { return files_; }

 private:
  std::vector<File> files_;
};

// The schema's migration files, embedded when the program was built.
const FileTree& EmbeddedMigrations();

}  // namespace bc::db

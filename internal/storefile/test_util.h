// Helpers of the buffer tests: a temporary directory and a raw read of an
// LMDB database.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storefile/store_file.h"

namespace bc::storefile::testing {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "bc-buffer-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every entry of database `name` in key order, read with a handle of its own
// (the file must not be open elsewhere in this process).
inline std::vector<std::pair<uint64_t, std::string>> ReadAll(const std::string& path,
                                                             const char* name) {
  std::vector<std::pair<uint64_t, std::string>> out;
  auto f = StoreFile::Open(Context::Background(), path, {});
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return out;
  auto dbi = (*f)->OpenDB(name);
  EXPECT_TRUE(dbi);
  auto txn = Txn::Begin((*f)->env(), false);
  EXPECT_TRUE(txn);
  {
    auto cur = Cursor::Open(*txn, *dbi);
    MDB_val k{}, v{};
    for (int rc = mdb_cursor_get(cur->get(), &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur->get(), &k, &v, MDB_NEXT)) {
      uint64_t n = 0;
      EXPECT_TRUE(DecodeKey(k, n));
      out.emplace_back(n, std::string(View(v)));
    }
  }
  return out;
}

// Stores one raw entry under `key` in database `name`.
inline void PutRaw(const std::string& path, const char* name, uint64_t key,
                   const std::string& value) {
  auto f = StoreFile::Open(Context::Background(), path, {});
  ASSERT_TRUE(f) << f.error().Message();
  auto dbi = (*f)->OpenDB(name);
  ASSERT_TRUE(dbi);
  auto txn = Txn::Begin((*f)->env(), true);
  ASSERT_TRUE(txn);
  std::string k = EncodeKey(key);
  MDB_val kv = Val(k), vv = Val(value);
  ASSERT_EQ(mdb_put(txn->get(), *dbi, &kv, &vv, 0), 0);
  ASSERT_TRUE(txn->Commit());
}

}  // namespace bc::storefile::testing

// The registry's tree in memory and its text file form (see registry_store.cc
// for the format).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32/base.h"

namespace nvplat::reg {

// Names compare without regard to ASCII case; this is the comparison key.
std::string Fold(const std::string& name);

struct Value {
  std::string name;  // "" is the default value
  DWORD type = 0;
  std::string data;  // exact bytes
};

struct Key {
  std::string name;                                 // as created
  std::vector<Value> values;                        // in creation order
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by Fold(name)

  Key() = default;
  explicit Key(std::string n) : name(std::move(n)) {}
  Key(const Key& other);
  Key& operator=(const Key&) = delete;
  Key(Key&&) = default;
  Key& operator=(Key&&) = default;

  Key* Child(const std::string& name) const;
  Value* FindValue(const std::string& name);
};

enum Hive { kMachine = 0, kUser = 1, kHiveCount = 2 };
const char* HiveName(int hive);

struct Tree {
  Tree() = default;
  Tree(const Tree&) = default;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;
  Key hives[kHiveCount];
  unsigned long long generation = 0;  // bumped by every write
};

// Writes the tree in file form.
std::string Serialize(const Tree& tree);
// Parses file contents; false with *error describing the first fault (and
// its line) when the text is not a well-formed registry file.
bool Parse(const std::string& text, Tree* tree, std::string* error);
// The generation number from the first line of a registry file, if it has
// one.
bool ParseGeneration(const std::string& head, unsigned long long* generation);

// Text escapes shared with the nvreg tool: C-style quoting of arbitrary bytes.
std::string Quote(const std::string& bytes);

}  // namespace nvplat::reg

// fuzz/columnar_read.cpp: libFuzzer target for the columnar file reader.
//
// Input: the file's bytes.
// Properties: the reader returns a frame whose columns hold the row count, or fails with
// IoError / InvalidOperation, or MemoryError from the memory guard; never columns whose
// storage passes the memory the process could get when the read began. Every column it returns is typed (the file tags one kind per column) unless all
// its rows are Null, and a text column's codes are Null or inside its dictionary.
#include <cstdint>
#include <new>
#include <string_view>

#include "core/memory_headroom.hpp"
#include "frame/columnar.hpp"

using namespace vorka;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint64_t room = memory_headroom();  // before the read: its columns use memory
  try {
    frame::DataFrame f = frame::columnar_read_bytes(bytes);
    std::uint64_t bytes = 0;
    for (const auto& c : f.columns) {
      if (c.size() != f.nrows()) __builtin_trap();
      bytes = frame::price_sum(bytes, frame::taken_bytes(*c.column, c.size()));
      const frame::Column& col = *c.column;
      if (!col.is_typed()) {
        for (std::size_t i = 0; i < col.size(); ++i)
          if (!col.is_null(i)) __builtin_trap();
      } else if (col.type() == frame::ColumnType::text) {
        for (std::uint32_t code : col.codes())
          if (code != frame::Column::null_code && code >= col.dict()->size()) __builtin_trap();
      }
    }
    if (bytes > room) __builtin_trap();
  } catch (const frame::FrameError& e) {
    if (e.code() != frame::FrameErrc::io_error && e.code() != frame::FrameErrc::invalid_operation) __builtin_trap();
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

#include "new_text.hpp"

namespace installer {

void NewText::keep(std::string_view run) {
  if (run.empty()) return;
  size_ += run.size();
  if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == run.data()) {
    pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + run.size());
    return;
  }
  pieces_.push_back(run);
}

void NewText::add(std::string text) {
  if (text.empty()) return;
  owned_.push_back(std::move(text));
  size_ += owned_.back().size();
  pieces_.emplace_back(owned_.back());
}

std::string NewText::str() const {
  std::string out;
  out.reserve(size_);
  for (auto piece : pieces_) out += piece;
  return out;
}

void LineJoiner::keepCutting(std::string_view line, size_t at, size_t length) {
  keepInserting(line.substr(0, at), at, {});
  out_.keep(line.substr(at + length));
  last_ = line;
}

void LineJoiner::keepInserting(std::string_view line, size_t at, std::string_view insert) {
  // The line feed after the previous line: a line that is followed by
  // another one has one.
  if (any_)
    out_.keep(std::string_view(last_.data() + last_.size(), 1));
  else
    out_.keep(first_);
  out_.keep(line.substr(0, at));
  out_.keep(insert);
  out_.keep(line.substr(at));
  last_ = line;
  any_ = true;
  ++lines_;
}

}  // namespace installer

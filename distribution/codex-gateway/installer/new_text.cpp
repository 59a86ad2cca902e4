#include "new_text.hpp"

#include <algorithm>

#include "text.hpp"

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

bool NewTextLines::next(std::string_view& line) {
  if (done_) return false;
  joined_.clear();
  bool joining = false;
  for (;;) {
    size_t nl = rest_.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view head = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
      if (!joining) {
        line = head;
      } else {
        joined_ += head;
        line = joined_;
      }
      return true;
    }
    if (next_ == pieces_.size()) {
      // The last line, as LineReader gives it: after a final line feed, an
      // empty one.
      if (joining) {
        joined_ += rest_;
        line = joined_;
      } else {
        line = rest_;
      }
      done_ = true;
      return true;
    }
    if (!rest_.empty()) {
      joined_ += rest_;
      joining = true;
    }
    rest_ = pieces_[next_++];
  }
}

bool holds(const NewText& text, std::string_view part) {
  if (part.empty()) return true;
  // The bytes before each piece that a match could begin in.
  std::string tail;
  for (auto piece : text.pieces()) {
    if (contains(piece, part)) return true;
    if (!tail.empty()) {
      std::string across = tail + std::string(piece.substr(0, part.size() - 1));
      if (across.find(part) != std::string::npos) return true;
    }
    tail += piece.substr(piece.size() - std::min(piece.size(), part.size() - 1));
    if (tail.size() >= part.size()) tail.erase(0, tail.size() - (part.size() - 1));
  }
  return false;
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

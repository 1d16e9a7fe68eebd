// The segment-state text of a file job: "0b" and one character per segment,
// the byte '0' + state.
#include "transfer/models/models.h"

namespace transfer::models {

namespace {
constexpr std::string_view kPrefix = "0b";
// Room for the states of a file of the default layout's largest segment counts.
constexpr std::size_t kStatesRoom = 100;
}  // namespace

std::expected<void, Error> FileJob::SegsStateToString() {
  if (!SegsState) return {};
  if (SegsState->empty()) {
    SegsStateBitmap.clear();
    return {};
  }
  std::string text(kPrefix);
  for (int state : *SegsState) text.push_back(static_cast<char>(static_cast<unsigned char>('0' + state)));
  SegsStateBitmap = std::move(text);
  return {};
}

std::expected<void, Error> FileJob::LoadSegsState() {
  SegsState.emplace();
  SegsState->reserve(kStatesRoom);
  if (SegsStateBitmap.empty()) return {};
  if (!std::string_view(SegsStateBitmap).starts_with(kPrefix)) {
    return std::unexpected(Error{Error::Kind::kFailed, "Invalid segments state bitmap string"});
  }
  for (std::size_t i = kPrefix.size(); i < SegsStateBitmap.size(); ++i) {
    SegsState->push_back(static_cast<unsigned char>(SegsStateBitmap[i] - '0'));
  }
  return {};
}

void FileJob::SetSegState(int index, int state) {
  if (!SegsState) SegsState.emplace();
  if (index < 0) return;  // no segment has a negative index
  if (SegsState->size() < static_cast<std::size_t>(index) + 1) SegsState->resize(static_cast<std::size_t>(index) + 1, 0);
  (*SegsState)[static_cast<std::size_t>(index)] = state;
}

}  // namespace transfer::models

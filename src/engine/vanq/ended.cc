// A vanq listener's memory of the transfers it handed out and that have
// been closed; see ended.h.
#include "engine/vanq/ended.h"

#include <string.h>

#include <new>

#include "engine/engine_log.h"

#define MODULE "listen"

namespace {

// Forgets the closed transfers of l older than VANQ_ENDED_HOLD_MS at now.
// The caller holds the list mutex.
void ForgetEnded(VanqSession *l, uint32_t now) {
  while (!l->ended.empty() && now - l->ended.front().ended_ms >= VANQ_ENDED_HOLD_MS)
    l->ended.pop_front();
}

}  // namespace

void ListenerRememberEnded(VanqSession *l, const VanqSession *s) {
  VanqEnded e;
  e.id = s->session_id;
  e.ended_ms = SessionNow(l);
  e.empty_done = s->complete.load() != 0 && s->file_size.load() == 0;
  e.direction = s->direction.load();
  memcpy(e.name, s->name, sizeof e.name);
  ForgetEnded(l, e.ended_ms);
  if (l->ended.size() >= VANQ_ENDED_MAX) l->ended.pop_front();
  try {
    l->ended.push_back(e);
  } catch (const std::bad_alloc &) {
    DOLV_LOG(DOLV_LOG_WARNING, MODULE, "Session 0x%x ended unrecorded: no memory\n", e.id);
  }
}

// The closed transfer of l with id, copied into *e; false when there is none
// (or it was forgotten). The caller holds the list mutex.
bool FindEnded(VanqSession *l, uint32_t id, VanqEnded *e) {
  ForgetEnded(l, SessionNow(l));
  for (auto it = l->ended.rbegin(); it != l->ended.rend(); ++it) {
    if (it->id == id) {
      *e = *it;
      return true;
    }
  }
  return false;
}

// The common head of a server and a group: the block size an MTU selects
// and the context's repeating timer.
#include "engine/ws/handle.h"

namespace {

void Tick(lws_sorted_usec_list_t *sul) {
  ws_handle *h = reinterpret_cast<ws_tick *>(sul)->owner;
  lws_sul_schedule(h->ctx, 0, &h->tick.sul, Tick, 100 * LWS_US_PER_MS);
}

}  // namespace

int ws_block_for_mtu(int mtu) {
  if (mtu == 1052) return 980;
  if (mtu == 1024) return 992;
  return 1316;
}

void ws_tick_start(ws_handle *h) {
  h->tick.owner = h;
  lws_sul_schedule(h->ctx, 0, &h->tick.sul, Tick, 100 * LWS_US_PER_MS);
}

void ws_tick_cancel(ws_handle *h) { lws_sul_cancel(&h->tick.sul); }

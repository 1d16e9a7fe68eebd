// Facade and backend registry: every call looks up the handle's table and
// forwards; no transfer logic lives here.
#include "dolv.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "engine/encryption.h"
#include "engine/engine_log.h"

// Each backend linked into the program hands its table over here; one that
// is not linked leaves its function null.
extern "C" const DolvBackendOps *v2_backend_ops(void) __attribute__((weak));
// Both declarations are weak, so a backend that is not linked in resolves to a null function
// address rather than causing a link error.
extern "C" const DolvBackendOps *ws_backend_ops(void) __attribute__((weak));

namespace {

// Registry indexed by DOLV_BACKEND_TYPE; filled at start, never emptied.
std::atomic<const DolvBackendOps *> backend_impls[DOLV_BACKEND_COUNT];

// Forwards to a slot of the handle's table; -477 when there is nothing to call.
template <auto Slot, typename... Args>
int Forward(DolvHandle h, Args... args) {
  // Slot is a pointer to a member of DolvBackendOps. The check covers a null handle, a handle
  // without a table, and a backend that leaves that entry null, so each facade call reports
  // DOLV_ERR_UNSUPPORTED instead of crashing.
  if (h == nullptr || h->ops == nullptr || h->ops->*Slot == nullptr) return DOLV_ERR_UNSUPPORTED;
  return (h->ops->*Slot)(h->impl, args...);
}

}  // namespace

// Index and type values share the DOLV_BACKEND_TYPE numbering that dolv_open and dolv_backend_set
// use to read this registry.
extern "C" int dolv_backend_register(unsigned int index, const DolvBackendOps *ops) {
  if (ops == nullptr || index >= DOLV_BACKEND_COUNT) return -1;
  const DolvBackendOps *empty = nullptr;
  // The first registration for a slot wins. Registering the same index again returns -2 and keeps
  // the first table, because compare_exchange only succeeds while the slot still holds null.
  return backend_impls[index].compare_exchange_strong(empty, ops) ? 0 : -2;
}

extern "C" void dolv_backend_init(DolvHandleData *hd) {
  // Value-initialisation leaves ops and impl null and type zero, so a handle is empty until
  // dolv_backend_set fills it.
  if (hd != nullptr) *hd = DolvHandleData{};
}

extern "C" int dolv_backend_set(DolvHandleData *hd, void *impl, DOLV_BACKEND_TYPE type) {
  if (hd == nullptr || type >= DOLV_BACKEND_COUNT) return DOLV_ERR_INVALID_ARG;
  hd->type = static_cast<int>(type);
  hd->impl = impl;
  // This may load null when no backend registered this type, and the function still returns 0.
  // Callers must check hd->ops themselves, as dolv_accept does.
  hd->ops = backend_impls[type].load();
  return 0;
}

extern "C" void dolv_global_init(void) {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register each backend only once. A backend whose
  // weak symbol is null is skipped, and dolv_open later rejects its type at the null-table check.
  std::call_once(once, [] {
    if (v2_backend_ops) dolv_backend_register(DOLV_BACKEND_VANQ, v2_backend_ops());
    if (ws_backend_ops) dolv_backend_register(DOLV_BACKEND_WS, ws_backend_ops());
    EVPOSSL_Init();
  });
}

extern "C" DolvHandle dolv_open(unsigned int role, DOLV_BACKEND_TYPE type) {
  if (type >= DOLV_BACKEND_COUNT) {
    DOLV_LOG(DOLV_LOG_ERROR, "dolv", "Invalid backend type %d\n", static_cast<int>(type));
    return nullptr;
  }
  const DolvBackendOps *ops = backend_impls[type].load();
  if (ops == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, "dolv", "Unsupport backend type %d\n", static_cast<int>(type));
    return nullptr;
  }
  // calloc zeroes the handle, so impl stays null until the backend's open succeeds.
  auto *hd = static_cast<DolvHandleData *>(calloc(1, sizeof(DolvHandleData)));
  if (hd == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, "dolv", "out of memory\n");
    return nullptr;
  }
  hd->type = static_cast<int>(type);
  hd->ops = ops;
  // A table without open counts as a failed open, and the handle is freed so nothing leaks.
  void *impl = ops->open ? ops->open(static_cast<int>(role)) : nullptr;
  if (impl == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, "dolv", "dolv open failed\n");
    free(hd);
    return nullptr;
  }
  hd->impl = impl;
  return hd;
}

extern "C" int dolv_close(DolvHandle h) {
  int rc = Forward<&DolvBackendOps::close>(h);
  // The handle is freed only when the backend's close returns 0. After any failure, including a
  // missing close entry, the handle stays allocated and usable.
  if (rc == 0) free(h);
  return rc;
}

extern "C" int dolv_setCallbacks(DolvHandle h, const IOUtilOps *ops) {
  // The capability check runs before the argument check, so a backend without setCallbacks reports
  // unsupported even when ops is null.
  if (h == nullptr || h->ops == nullptr || h->ops->setCallbacks == nullptr)
    return DOLV_ERR_UNSUPPORTED;
  if (ops == nullptr) return DOLV_ERR_INVALID_ARG;
  // The callback table is passed to the backend by value.
  return h->ops->setCallbacks(h->impl, *ops);
}

extern "C" int dolv_addInterface(DolvHandle h, const char *dev) {
  return Forward<&DolvBackendOps::addInterface>(h, dev);
}

extern "C" int dolv_addInterface2(DolvHandle h, const char *dev, uint16_t port) {
  return Forward<&DolvBackendOps::addInterface2>(h, dev, port);
}

extern "C" int dolv_bind(DolvHandle h, const char *addr, uint16_t port) {
  return Forward<&DolvBackendOps::bind>(h, addr, port);
}

extern "C" int dolv_listen(DolvHandle h, int max_transfers) {
  return Forward<&DolvBackendOps::listen>(h, max_transfers);
}

extern "C" DolvHandle dolv_accept(DolvHandle h, int timeout_us) {
  if (h == nullptr || h->ops == nullptr || h->ops->accept == nullptr) return nullptr;
  void *obj = h->ops->accept(h->impl, timeout_us);
  // Every failure of the backend's accept, a timeout included, comes back as null with no distinct
  // code.
  if (obj == nullptr) return nullptr;
  auto *hd = static_cast<DolvHandleData *>(malloc(sizeof(DolvHandleData)));
  if (hd == nullptr) {
    DOLV_LOG(DOLV_LOG_ERROR, "dolv", "out of memory\n");
    if (h->ops->close) h->ops->close(obj);
    return nullptr;
  }
  dolv_backend_init(hd);
  // The accepted handle inherits the listener's backend type and table.
  if (dolv_backend_set(hd, obj, static_cast<DOLV_BACKEND_TYPE>(h->type)) != 0 ||
      hd->ops == nullptr) {
    // A listener whose type has no registered table cannot hand out a usable
    // handle; give the object back rather than leak it.
    if (h->ops->close) h->ops->close(obj);
    free(hd);
    return nullptr;
  }
  return hd;
}

extern "C" int dolv_putFile(DolvHandle h, const char *addr, uint16_t port, const char *name,
                            long offset, long size) {
  return Forward<&DolvBackendOps::putFile>(h, addr, port, name, offset, size);
}

extern "C" int dolv_getFile(DolvHandle h, const char *addr, uint16_t port, const char *name) {
  return Forward<&DolvBackendOps::getFile>(h, addr, port, name);
}

extern "C" int dolv_setOpt(DolvHandle h, int opt, const void *value, int len) {
  return Forward<&DolvBackendOps::setOpt>(h, opt, value, len);
}

extern "C" int dolv_getOpt(DolvHandle h, int opt, void *out, int len) {
  return Forward<&DolvBackendOps::getOpt>(h, opt, out, len);
}

extern "C" int dolv_stopPutFile(DolvHandle h) { return Forward<&DolvBackendOps::stopFile>(h); }

// Both stop calls forward to the same stopFile entry, so the backend decides which direction to
// stop.
extern "C" int dolv_stopGetFile(DolvHandle h) { return dolv_stopPutFile(h); }

extern "C" int dolv_wait(DolvHandle h) { return Forward<&DolvBackendOps::wait>(h); }

extern "C" int dolv_registNotifier(DolvHandle h, DolvNotifyCallback cb, void *user) {
  return Forward<&DolvBackendOps::registNotifier>(h, cb, user);
}

extern "C" int dolv_get_backend(DolvHandle h) {
  // The stored type is returned without consulting the registry.
  return h == nullptr ? DOLV_ERR_INVALID_ARG : h->type;
}

extern "C" int dolv_getName(DolvHandle h, char *buf, int len) {
  return Forward<&DolvBackendOps::getName>(h, buf, len);
}

extern "C" int dolv_getLastError(DolvHandle h) {
  return Forward<&DolvBackendOps::getLastError>(h);
}

#pragma once

#include <map>
#include <optional>
#include <string>

#include "store/ClientRow.h"
#include "store/StoreView.h"

namespace pulsegram {

/// The live view of the client record that every request builder reads. Thread-safe; reads
/// are served from memory and kept current by the store's did-save notification.
class ClientRecordView {
 public:
  /// The process's accessor (never destroyed). Registers its did-save observer once.
  static ClientRecordView& shared();

  /// A copy of the current client record (the greatest `appId` when several exist), or none.
  std::optional<ClientRow> client();

  /// Whether a client record exists: the library's configuration guard, read on every
  /// reporting call, so it copies nothing and never touches the disk once loaded.
  bool hasClient() { return view_.exists(); }

  /// Sets `deviceAttributesSent` on the current client record and saves it. Fails with the
  /// store's error, or when there is no client record; never throws.
  Result<> setDeviceAttributesSent(std::map<std::string, std::string> attributes);

  /// Refetches the record from the store.
  void controllerDidChangeContent();

 private:
  ClientRecordView();
  StoreView<ClientRow> view_{"appId"};
};

}  // namespace pulsegram

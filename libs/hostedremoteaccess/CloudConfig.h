// Where the cloud account keeps its state and which cloud it talks to: the
// process-wide cloud state store (credentials file, bootstrap caches) and the
// loader of the cloud configuration package "CloudConfig.pkg", taken from the
// first data directory that holds a sane one, else from the copy built into
// the program.
//
//   os::PersistentStoreFile& store = getCloudStore(serviceMode);
//   plat::SharedPtr<hosted::HostedContext> context = loadCloudConfig(store);
#pragma once

#include "kqcore/base/os/PersistentStore.h"
#include "kqcore/base/plat/SharedPtr.h"
#include "libs/hosted/HostedContext.h"

namespace hostedremoteaccess {

// The store of the application's default name, for the system (service
// mode) or for the user. Made on first use; each call moves it to the
// directory of the mode asked for. Main thread only.
os::PersistentStoreFile& getCloudStore(bool systemWide);

// A context over the package and `store` (no principal, a fresh business
// identifier). A missing, unreadable, empty or over-large package file only
// falls back to the built-in copy; throws when there is none, or the
// context's Configuration error for a package it cannot read.
plat::SharedPtr<hosted::HostedContext> loadCloudConfig(os::PersistentStoreFile& store);

}  // namespace hostedremoteaccess

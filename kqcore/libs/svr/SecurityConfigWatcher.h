// Keeps the security managers in step with the five security settings and
// with the availability of authentication back-ends.
#pragma once

namespace svr {

// The first call hooks the watcher in for the life of the process; later
// calls do nothing.
void registerSecurityConfigWatcher();
// Reconfigures every existing manager from the current settings.
void reconfigureSecurityManagers();

}  // namespace svr

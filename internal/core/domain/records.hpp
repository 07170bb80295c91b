#pragma once
// Every stored domain record, and the order in which their tables are created. This folder is
// the records' floor below storage and the drivers, whatever its path under core/ suggests: it
// includes only the foundation, and the include fence ranks it so.

#include <vector>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/identity.hpp"
#include "internal/core/domain/publishing.hpp"
#include "internal/core/domain/record.hpp"
#include "internal/core/domain/topology.hpp"

namespace vyr::core::domain {

// The 24 record tables in creation order.
const std::vector<const RecordDesc*>& AllTables();

}  // namespace vyr::core::domain

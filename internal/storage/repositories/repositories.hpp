#pragma once
// All repositories, for the start-up wiring.

#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/identity.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"
#include "internal/storage/repositories/record_versions.hpp"

// Forwards to "support/machine_fixture.h" for the record store's tests, which still
// name this header by its old path; remove once they include the new one.
#pragma once

#include "support/machine_fixture.h"

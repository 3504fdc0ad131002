#include "support/NetworkNamespace.h"

// Everything this test program starts, and every client it points at it, lives in a
// network namespace of its own.
const IsolatedTestNetwork isolatedNetwork;

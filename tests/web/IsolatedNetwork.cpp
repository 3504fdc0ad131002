#include "support/NetworkNamespace.h"

// The pages' servers, and routes that search the network for devices, live in a network
// namespace of their own, also when this test program is run by hand.
const IsolatedTestNetwork isolatedNetwork;

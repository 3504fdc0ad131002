#pragma once

// Registers the program's start and stop sequence with the web server (WebServerPeers):
// which devices and services come up and go at which of the web server's steps. Called by
// ConnectSubsystems.
void ConnectStartSequence();

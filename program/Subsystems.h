#pragma once

// Connects the layers of the program: the objects made with their peers get their makers
// (core/ProcessWide.h), the web server its start and stop sequence
// (program/StartSequence.cpp), the log's errors go to the SCADA interface, the
// settings sections reach the camera, rectifier, recorder, plug-in hosts and SCADA
// interface, and the camera hands its images to the plug-in hosts, the SCADA interface
// and the GigE Vision server. Each call reaches the subsystem's process-wide object,
// made on first use. Called once at the start of the program (and of every test
// program), before any other thread runs; a second call changes nothing.
void ConnectSubsystems();

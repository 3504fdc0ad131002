# An RTCC script that keeps what each of its functions received.
received = []


def Comment():
    return "Keeps what it receives"


def Init(geometry, **devices):
    received.append(("Init", geometry, devices))


def ConfigGrabber(geometry, **devices):
    received.append(("ConfigGrabber", geometry, devices))


def FinalizeGrabber(geometry, **devices):
    received.append(("FinalizeGrabber", geometry, devices))

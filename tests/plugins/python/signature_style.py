# A module that declares its parameters by its functions' signatures.
import numpy

calls = []


def Init(threshold=10, name="abc", gain: float = 1.5):
    calls.append(("Init", threshold, name, gain))


def Process(image: numpy.ndarray, factor=2) -> (int, float):
    calls.append("Process")
    return 1, 2.0


def Measure(image: numpy.ndarray):
    calls.append(("Measure", image.shape, str(image.dtype)))
    return {"Result": 1, "Text": "ok"}


def Nothing(image: numpy.ndarray):
    return None


def Quiet(count=1) -> None:
    calls.append("Quiet")


def TakesList(items: list) -> None:
    pass


def CleanUp() -> None:
    calls.append("CleanUp")


def Comment():
    return "<b>Fixture</b> module"


def InitDescriptions():
    return {"threshold": "Lowest grey value", "name": "C:\\temp", "gain": 3}

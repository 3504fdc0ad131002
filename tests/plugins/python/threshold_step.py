# A processing step in the signature style: counts the pixels above a threshold.
import numpy

calls = []
limit = 0


def Init(threshold=10) -> None:
    global limit
    calls.append("Init")
    limit = threshold


def Process(image: numpy.ndarray, threshold=5):
    calls.append("Process")
    if image.size == 0:
        return {"Result": 0}
    return {"Result": int((image > threshold).any())}


def CleanUp() -> None:
    calls.append("CleanUp")

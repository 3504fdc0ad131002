# A processing step for the benchmark: counts the pixels above a threshold with NumPy and
# judges the image good when there are any, the same work as the C++ plug-in
# ThresholdStep does.
import numpy


def Init() -> None:
    pass


def CleanUp() -> None:
    pass


def Process(image: numpy.ndarray, threshold=128):
    return {"Result": int(numpy.count_nonzero(image > threshold) > 0)}

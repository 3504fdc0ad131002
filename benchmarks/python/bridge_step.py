# A processing step that does nothing with its image: what a call of it costs is the
# bridge alone (the image handed over as an array over its pixels, one call, one output).
import numpy


def Init() -> None:
    pass


def CleanUp() -> None:
    pass


def Process(image: numpy.ndarray):
    return {"Result": 1}

# Marks the last row of each image it is handed and keeps a view of the other rows until
# the next image, recording whether the kept rows still hold what they held.
import numpy

kept = None
expected = None
intact = []


def Init() -> None:
    pass


def CleanUp() -> None:
    pass


def Process(image: numpy.ndarray, mark=77):
    global kept, expected
    if image.size == 0:
        return {"Result": 1}
    if kept is not None:
        intact.append(bool(numpy.array_equal(kept, expected)))
    image[-1] = mark
    kept = image[:-1]
    expected = kept.copy()
    return {"Result": 1}


def KeptIntact():
    return kept is not None and bool(numpy.array_equal(kept, expected))

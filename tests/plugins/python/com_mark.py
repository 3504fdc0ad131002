# A communication module that marks the first row of each image in Pre and, in Post, reads
# what Pre and the processing step wrote; the trigger answers from a queue the test fills.
import numpy

answers = []
seen = []


def Init() -> None:
    pass


def Pre(image: numpy.ndarray, mark: int = 55) -> None:
    if image.size:
        image[0] = mark


def Post(image: numpy.ndarray):
    if image.size:
        seen.append((int(image[0].min()), int(image[0].max()), int(image[-1].min())))
    return None


def CleanUp() -> None:
    pass


def CheckTrigger() -> bool:
    return answers.pop(0) if answers else False

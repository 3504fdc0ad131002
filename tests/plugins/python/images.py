# Keeps, changes and measures the arrays it is handed.
kept = []


def Keep(image):
    kept.append(image)


def KeptSum():
    return int(kept[-1].sum())


def Fill(image, value):
    image[...] = value


def Describe(image):
    return (tuple(image.shape), str(image.dtype), bool(image.flags["C_CONTIGUOUS"]), bool(image.flags["WRITEABLE"]))


def Echo(*values):
    return values

import os

os.environ.setdefault("HALVETRA_NO_UPDATE_CHECK", "1")
os.environ.setdefault("HALVETRA_NOSPLASH", "1")

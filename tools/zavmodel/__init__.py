"""Writer, reader, inspector and test fixtures for `.zavmodel` model files (pure Python + NumPy)."""

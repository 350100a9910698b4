# End-to-end tests of installer images; filled in by the installer tests.

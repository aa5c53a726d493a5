"""Helpers for the black-box tests: real and scripted MongoDB peers and the service process."""

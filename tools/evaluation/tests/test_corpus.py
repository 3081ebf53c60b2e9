"""Mixing of the held-out material: SNR over the speech, deterministic excerpts, common scaling."""

import numpy as np
import pytest

from tools.evaluation import corpus


@pytest.mark.parametrize("snr_db", [-5.0, 0.0, 7.5], ids=["-5dB", "0dB", "7.5dB"])
def test_mix_has_the_asked_snr_over_the_speech(snr_db):
    rng = np.random.default_rng(1)
    speech = corpus.padded(rng.standard_normal(3000), 500)
    noise = 3 * rng.standard_normal(speech.size)
    span = slice(500, 3500)
    mixture = corpus.mix_at_snr(speech, noise, snr_db, span)
    added = mixture - speech
    assert 10 * np.log10(np.sum(speech[span] ** 2) / np.sum(added[span] ** 2)) == pytest.approx(snr_db)
    np.testing.assert_allclose(added / noise, added[0] / noise[0])  # one gain for the whole noise


def test_noise_excerpt_repeats_short_noise_and_is_seeded():
    noise = np.arange(10.0)
    first = corpus.noise_excerpt(noise, 25, np.random.default_rng(3))
    assert first.size == 25 and set(np.diff(first)) <= {1.0, -9.0}
    np.testing.assert_array_equal(first, corpus.noise_excerpt(noise, 25, np.random.default_rng(3)))


def test_peak_normalised_scales_all_signals_by_one_factor():
    loud, quiet = np.array([0.0, 2.0, -1.0]), np.array([0.5, -0.5, 0.0])
    scaled_loud, scaled_quiet = corpus.peak_normalised(loud, quiet)
    np.testing.assert_allclose(scaled_loud, loud * 0.45)
    np.testing.assert_allclose(scaled_quiet, quiet * 0.45)
    np.testing.assert_array_equal(corpus.peak_normalised(quiet)[0], quiet)  # already below the peak

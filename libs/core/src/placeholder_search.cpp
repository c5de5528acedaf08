namespace orvel::core {}
